// The byte forms of the records that sim::Control calls take and give.
#pragma once

#include "sim/control.h"
#include "tests/wine/board_driver/codec.h"

namespace channel {

void Put(Writer& out, const sim::BoardConfig& config);  // all but the control handler
sim::BoardConfig GetBoardConfig(Reader& in);
void Put(Writer& out, const sim::BoardSummary& summary);
sim::BoardSummary GetBoardSummary(Reader& in);
void Put(Writer& out, const sim::LoggedRequest& request);
sim::LoggedRequest GetLoggedRequest(Reader& in);
void Put(Writer& out, const sim::RequestFault& fault);
sim::RequestFault GetRequestFault(Reader& in);
void Put(Writer& out, const GUID& guid);
GUID GetGuid(Reader& in);
void Put(Writer& out, const std::vector<Bytes>& list);
std::vector<Bytes> GetBlobs(Reader& in);

}  // namespace channel
