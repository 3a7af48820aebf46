// The records of the DNS, geo, probe and diagnostics methods, as the tool
// sends and reads them: the engine's methods' own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/api/codec.h"
#include "engine/api/secret.h"
#include "engine/internal/methods/dns.h"
#include "engine/internal/methods/records.h"

namespace vrx::ctl {


// The records the tool shares with the engine's methods.
using methods::DNSCheckParams;
using methods::DNSEntry;
using methods::DNSJournal;
using methods::DNSJournalQuery;
using methods::DNSRule;
using methods::DNSServer;
using methods::DumpResult;
using methods::GeoAttr;
using methods::GeoCategories;
using methods::GeoCategoriesQuery;
using methods::GeoCategory;
using methods::GeoUpdateParams;
using methods::NodeProbe;
using methods::NodeProbeResult;
using methods::ProbePort;

}  // namespace vrx::ctl
