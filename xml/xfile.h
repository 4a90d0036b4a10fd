// XML files as record files: the document held in memory as records and
// field values that mirror the element structure, the per-handle context, the
// open, load, save and close, the record operations and the filter language.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/fcb.h"
#include "core/stream.h"
#include "xml/schema.h"
#include "xml/xfile_values.h"

struct FilterNode;
struct XfileSnapshot;

extern "C" {

// One element occurrence that holds fields.
struct XfileRecord {
  XfileRecord* next;
  XfileRecord* prev;
  XfileRecord* copy;        // its copy while a snapshot copies it
  uint32_t deleted;         // 1: skipped by reads, not saved
  XfileFieldValue* values;  // sorted by field id, unsigned
};

// A record set is a field value with the set bit in its id.
typedef XfileFieldValue XfileRecordSet;

// The state of one open handle; the caller allocates it zero-filled and the
// FCB's context word points to it.
struct XfileContext {
  XfileContext* parent;    // child handle: its root's context
  XfileContext* children;  // root: the first child; child: the next sibling
  XmlSchemaInfo* schema;   // shared with the child handles
  XfileRecordSet topSet;   // declaration: the root element; records: the root records
  XfileRecordSet* currentSet;
  XfileRecord* currentRecord;
  XfileFieldValue* valueInBuild;
  SchemaField* foundDecl;
  uint32_t writePos;
  uint32_t flags;
  uint32_t writerOptions;
  uint64_t filterPos;      // ordinal of the last filter match, ~0 for none
  char* schemaFileName;
  char* xmlFileName;
  char* recordName;
  char* rootName;
  FilterNode* filter;
  char* headerText;
  FhStreamHandle keptHandle;  // 0 when none
  XfileSnapshot* snapshots;   // newest first
};

// The eleven words of FhOpenX.
struct XfileOpenParams {
  const char* xmlFileName;
  const char* schemaFileName;
  const char* rootName;
  uint32_t rootLength;
  const char* xmlText;
  uint32_t xmlLength;
  const char* recordName;
  uint32_t recordLength;
  const char* schemaText;
  uint32_t schemaLength;
  uint32_t options;
};

struct XfileSnapshot {
  XfileSnapshot* next;
  uint8_t level;
  FCB fcb;
  XfileContext ctx;
};

uint32_t XfileFindColId(XfileContext* ctx, const char* name);

uint32_t FhOpenX(FCB* f, const XfileOpenParams* params, uint8_t create);
uint32_t FhFlushX(FCB* f);
uint32_t FhCloseX(FCB* f, uint32_t options);
uint32_t FhGetXFileInfo(FCB* f, uint32_t a, uint32_t b, uint32_t code, char* buffer, uint32_t* length);
uint32_t FhSetXFileInfo(FCB* f, uint32_t a, uint32_t b, uint32_t code, const char* value, uint32_t length);

uint32_t FhReadX(FCB* f, void* list, uint8_t byNumber, const char* filterText, uint32_t filterLength);
uint32_t FhReadKGX(FCB* f, void* list, uint8_t forward);
uint32_t FhWriteX(FCB* f, void* list, uint8_t insert);
uint32_t FhUpdateX(FCB* f, void* list);
uint32_t FhDeleteX(FCB* f, uint8_t current, uint32_t numberLow, uint32_t numberHigh);
uint32_t FhPositEofX(FCB* f);
uint32_t FhFpositX(FCB* f, uint64_t* position);
uint32_t FhRepositX(FCB* f, uint32_t numberLow, uint32_t numberHigh);
uint32_t FhFindFieldX(FCB* f, const char* name, int32_t length, uint16_t occurrence, const char** text);
uint32_t FhSetFieldX(FCB* f, const char* name, int32_t length, uint32_t size, uint16_t occurrence);
uint32_t FhFlushCharX(FCB* f, char c);
uint32_t FhFieldTermX(FCB* f);
uint32_t FhListTermX(FCB* f);
uint32_t FhHandleRecSetX(FCB* parent, FCB* child, const char* name, int32_t length, uint8_t create);
uint32_t XfileSaveTransaction(FCB* f);
void XfileRestoreTransaction(FCB* f, uint32_t level);
void XfileCommitTransaction(FCB* f);
uint32_t FhInitXfileForMutiThread(uint8_t flag);

// A host's file context that holds a compiled filter: the tree and the
// host's count word beside it.
struct FilterFileContext {
  FilterNode* filter;
  uint32_t count;
};
void FilterFreeFile(FilterFileContext* fileCtx);

uint32_t FilterParseXfile(XfileContext* ctx, const char* text, uint32_t length);
uint8_t FilterVerifyXfile(XfileContext* ctx);
uint8_t FilterDupXfile(XfileContext* ctx, XfileContext* copyCtx);
void FilterFreeXfile(XfileContext* ctx);
}

namespace zad::xml {

// Context flags.
constexpr uint32_t kXcFixed = 0x1, kXcNoCase = 0x2, kXcChild = 0x4, kXcClosed = 0x8,
                   kXcWriteSchema = 0x10, kXcSchemaPending = 0x20, kXcDirty = 0x40,
                   kXcPlaced = 0x80, kXcCurrent = 0x100, kXcMissingError = 0x200,
                   kXcLatin1 = 0x800, kXcSkipEmpty = 0x1000, kXcFilterNoCase = 0x2000;
// Opened read-only: refuses writes and never saves; and the document's
// stream handle is kept open between saves.
constexpr uint32_t kXcReadOnly = 0x400, kXcKeep = 0x4000;
constexpr uint32_t kXcListFlags = kXcPlaced | kXcCurrent;

// Open options.
constexpr uint32_t kXoNoCase = 0x1, kXoFixed = 0x2, kXoKeep = 0x4, kXoWriteSchema = 0x8,
                   kXoNoSchema = 0x10, kXoMissingError = 0x20, kXoNoTrans = 0x40,
                   kXoKeepControls = 0x80, kXoReadOnly = 0x100, kXoLatin1 = 0x200,
                   kXoSkipEmpty = 0x400, kXoFilterNoCase = 0x800;

// Writer options of the context.
constexpr uint32_t kXwIndent = 0x1, kXwCrLf = 0x2, kXwTab = 0x4, kXwTrim = 0x8, kXwQuotes = 0x10,
                   kXwCtrlBlank = 0x20;

// Details of kErrXml.
constexpr int32_t kXdNoRecord = 1, kXdUnknownFixed = 2, kXdNoSet = 3, kXdNoValue = 4, kXdNoField = 5,
                  kXdLoadMemory = 6, kXdLoadFixed = 7, kXdRoot = 8, kXdNoFilter = 10,
                  kXdFilterText = 11, kXdNoType = 12, kXdSecondTop = 13, kXdKind = 14,
                  kXdFilterColumn = 15, kXdEmptyName = 16, kXdReader = 200, kXdWriter = 300;

constexpr uint32_t kMaxFieldName = 80;
constexpr uint32_t kLoadLevels = 200;
constexpr uint64_t kNoOrdinal = ~0ull;

inline XfileContext* Ctx(FCB* f) { return static_cast<XfileContext*>(f->context); }
inline bool IsSet(const XfileFieldValue* v) { return (v->fieldId & kRecordSetBit) != 0; }

// The model (xfile_model.cpp).
SchemaNode* TopList(XfileContext* ctx);
// The complex type of a record-set declaration, or null.
SchemaComplexType* RecordType(XmlSchemaInfo* schema, SchemaField* decl);
SchemaField* FindDecl(XfileContext* ctx, SchemaComplexType* type, const char* name, bool attribute);
SchemaField* AddElementDecl(XmlSchemaInfo* schema, SchemaComplexType* type, const char* name, bool set);
SchemaField* AddAttributeDecl(XmlSchemaInfo* schema, SchemaComplexType* type, const char* name);
bool MakeSetDecl(XmlSchemaInfo* schema, SchemaField* decl);
XmlSchemaInfo* GenerateSchema(const char* rootName);
// A new value in the record; the text may be null (empty).
XfileFieldValue* AddSimpleValue(XfileRecord* r, SchemaField* decl, const char* text, uint32_t size);
XfileFieldValue* AddSetValue(XfileRecord* r, SchemaField* decl);
XfileFieldValue* FindValue(XfileRecord* r, uint32_t id, uint16_t occurrence);
void RemoveField(XfileRecord* r, uint32_t id);
// Inserts a zero-filled record: before `before`, else appended when append,
// else at the head. Null on no memory.
XfileRecord* InsertRecord(XfileRecordSet* set, XfileRecord* before, bool append);
void ReleaseRecords(XfileRecord* first);
// Copies of a record list (copy links set on the sources), or null.
XfileRecord* CopyRecords(const XfileRecord* first, bool* ok);
uint64_t CountRecords(const XfileRecordSet* set);
// The field value lookup of a handle's current record.
XfileFieldValue* LookupValue(XfileContext* ctx, const char* name, int32_t length, uint16_t occurrence,
                             bool wantSet);
// Heap (host) copies of texts.
char* HostText(const char* s, size_t n);
void FreeHostText(char** p);

// Open, save, close (xfile_open.cpp).
void PrepareFcb(FCB* f);
void ReleaseContext(XfileContext* ctx, bool root);
// A child handle whose record set or root goes away: it only accepts close
// from now on and points at nothing.
void MarkChildClosed(XfileContext* c);
void FreeSnapshots(XfileContext* ctx);
void ReleaseSnapshot(XfileSnapshot* s);
void MarkDirty(XfileContext* ctx);
uint32_t SaveDocument(XfileContext* ctx, const char* file, char* buffer, uint32_t* size);
uint32_t Refuse(FCB* f, int32_t detail);
// Records the FCB for the last error; kErrNotOpen when it cannot be worked on.
uint16_t CheckHandle(FCB* f);

// Filters (filter.cpp).
void FilterFree(FilterNode* n);
FilterNode* FilterCopy(const FilterNode* n, bool* ok);
// Fills the case-folding table when the host left it zero.
void EnsureCaseFold();

// Installs the snapshot hooks in the transaction layer.
void InstallXfileTransOps();

}  // namespace zad::xml
