// The renderers of the answers, one per kind of record.
#pragma once

#include <string>

#include "engine/cmd/vrxctl/ctl.h"

namespace vrx::ctl {

// Each renderer takes the text of one engine answer, writes its readable form into the caller's
// Printer and reports failure through the returned Error. Nothing reaches the output from here:
// the run writes the Printer's text afterwards, and only when the Error is empty, so a
// half-rendered answer is never shown. With --json the renderers are skipped.
Error renderInfo(std::string_view raw, Printer& p);
Error renderFlows(std::string_view raw, Printer& p);
Error renderNodes(std::string_view raw, Printer& p);
Error renderNode(std::string_view raw, Printer& p);
Error renderProbe(std::string_view raw, Printer& p);
Error renderRules(std::string_view raw, Printer& p);
Error renderRule(std::string_view raw, Printer& p);
Error renderSettings(std::string_view raw, Printer& p);
Error renderSelection(std::string_view raw, Printer& p);
Error renderDump(std::string_view raw, Printer& p);
Error renderDNSServers(std::string_view raw, Printer& p);
Error renderDNSServer(std::string_view raw, Printer& p);
Error renderDNSRules(std::string_view raw, Printer& p);
Error renderDNSRule(std::string_view raw, Printer& p);
Error renderJournal(std::string_view raw, Printer& p);
Error renderCheck(std::string_view raw, Printer& p);
Error renderGeoStatus(std::string_view raw, Printer& p);
Error renderGeoCategories(std::string_view raw, Printer& p);
// A fixed line, whatever the answer holds.
RenderFunc fixedLine(std::string text);

}  // namespace vrx::ctl
