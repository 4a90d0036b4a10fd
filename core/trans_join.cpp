// Joining an FCB to the open transaction. Until the transaction statements
// exist no transaction can be open, so a join is refused.
#include "core/prologue.h"

namespace zad {
uint16_t TransJoinFcb(FCB*) { return kErrTransaction; }
}  // namespace zad
