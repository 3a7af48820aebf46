// The node methods apart from any I/O: the public form of a node, the
// parameters' checks made in the request's task (the link read and its
// access secret sealed there), and the changes run on the engine's copy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/internal/config/engine.h"
#include "engine/internal/link/link.h"
#include "engine/internal/methods/records.h"

namespace vrx::methods {

Node publicNode(const config::Node& n);

// A link from the API: required, white space around it dropped.
Result<link::Link> parseLink(const api::Secret& text);

// seal false (the fuzz target) checks the link without building the node,
// which needs the machine's sealing.

// A checked nodes.create: the node built from its link.
struct nodeCreate {
  config::Node node;
  bool idGiven = false;
};
Result<nodeCreate> parseNodeCreate(std::string_view raw, bool seal);
Result<void> createNode(config::Engine& doc, const nodeCreate& c, Node& out);

// A checked nodes.update: the replacement built from a given link, and a
// given carrier set complete.
struct nodeUpdate {
  NodeUpdate u;
  std::optional<config::Node> replacement;
  secret::Key secret;  // the access secret of the replacement's link
  std::optional<config::NodeCarriers> carriers;
};
Result<nodeUpdate> parseNodeUpdate(std::string_view raw, bool seal);
Result<void> updateNode(config::Engine& doc, const nodeUpdate& c, Node& out);

// A checked nodes.probe: its link.
Result<link::Link> parseNodeProbe(std::string_view raw);

Result<void> deleteNode(config::Engine& doc, const std::string& id);

// The node with id, exactly; none when there is none.
const config::Node* findNode(const config::Engine& doc, std::string_view id);
vrx::Error noNode(std::string_view id);

}  // namespace vrx::methods
