// The test data manager's remote services: transactions, FILEPI and stream
// handles over the files of the directory it serves.
#pragma once
#include <cstdio>
#include <string>

#include "testing/dataman/codec.h"

namespace dataman {

// The directory served (names that are not absolute are taken inside it).
void ServicesSetDir(const std::string& dir);
// Answers a request of the services for the peer with this id: false when
// the opcode is not one of them. Every request served is logged as
// "req <opcode> <hex bytes of the whole frame>".
bool ServeServices(int peer, const Bytes& req, FILE* log, Bytes* reply);
// Lets go of what a closed peer held.
void ServicesDropPeer(int peer);

}  // namespace dataman
