/*
 * Turns raw request text into checked node changes and applies them to a configuration document.
 * The parse functions see no document, so they settle only what the request itself can decide;
 * createNode, updateNode and deleteNode settle the rest, such as key clashes and remaining
 * references. Each of these three returns its errors before its first write, so a refused change
 * leaves the document as it was. The log forms and publicNode decide what of a node may be shown.
 */
#include "engine/internal/methods/nodes.h"

#include <cctype>

#include "engine/internal/methods/params.h"

namespace vrx::methods {

namespace {

const api::Secret redactedLink{std::string(secret::redacted)};

}  // namespace

NodeCreate NodeCreate::LogForm() const {
  NodeCreate c = *this;
  // Set without a test, so a request whose link is missing prints the same as one that has it.
  c.Link = redactedLink;
  return c;
}

std::string NodeCreate::String() const {
  auto text = api::Encode(LogForm());
  // If encoding fails, the mark stands for the whole text.
  return text ? *text : std::string(secret::redacted);
}

NodeUpdate NodeUpdate::LogForm() const {
  NodeUpdate c = *this;
  // Only a given link is masked, so the log still tells an update that changes the link from one
  // that does not.
  if (c.Link) c.Link = redactedLink;
  return c;
}

std::string NodeUpdate::String() const {
  auto text = api::Encode(LogForm());
  return text ? *text : std::string(secret::redacted);
}

NodeProbe NodeProbe::LogForm() const { return NodeProbe{redactedLink}; }

std::string NodeProbe::String() const {
  auto text = api::Encode(LogForm());
  return text ? *text : std::string(secret::redacted);
}

Result<link::Link> parseNodeProbe(std::string_view raw) {
  NodeProbe p;
  if (auto r = decode(raw, p); !r) return r.error();
  return parseLink(p.Link);
}

// Copies field by field, so the stored Secret stays out of the answer and a new stored field stays
// hidden until it is added here.
Node publicNode(const config::Node& n) {
  Node p;
  p.ID = n.ID;
  p.Label = n.Label;
  p.Host = n.Host;
  p.Transports = n.Transports;
  p.SNI = n.SNI;
  p.Pin = n.Pin;
  p.NodeKey = n.NodeKey;
  p.Enabled = n.Enabled;
  const auto& c = n.Carriers;
  // A Value counts only where Set holds; the others leave the public field at its default.
  if (c.Mode.Set) p.Carriers.Mode = c.Mode.Value;
  if (c.UDP.Set) p.Carriers.UDP = c.UDP.Value;
  if (c.Target.Set) p.Carriers.Target = c.Target.Value;
  if (c.MaxAge.Set) p.Carriers.MaxAge = config::MarshalText(c.MaxAge.Value);
  if (c.ByteBudget.Set) p.Carriers.ByteBudget = c.ByteBudget.Value;
  return p;
}

Result<link::Link> parseLink(const api::Secret& text) {
  std::string_view s = text.Reveal();
  // The cast matters: isspace is undefined for a negative char, which a byte above 127 can be.
  auto space = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  // Tested after trimming, so a link of blanks alone is reported as missing instead of as
  // malformed.
  if (s.empty()) return invalidParams("link is required");
  auto l = link::Parse(s);
  if (!l) return invalidParams(l.error().Message());
  return l;
}

const config::Node* findNode(const config::Engine& doc, std::string_view id) {
  // The result points into doc.Nodes; don't keep it across an insertion or removal.
  for (const auto& n : doc.Nodes)
    if (n.ID == id) return &n;
  return nullptr;
}

vrx::Error noNode(std::string_view id) { return apiErr("NOT_FOUND", "no node " + std::string(id)); }

namespace {

// The node with key other than skip, if any.
const config::Node* withKey(const config::Engine& doc, const std::string& key, const config::Node* skip) {
  // skip is compared by address, so it must be an element of doc.Nodes itself, not a copy; nullptr
  // skips nothing.
  for (const auto& n : doc.Nodes)
    if (&n != skip && n.NodeKey == key) return &n;
  return nullptr;
}

vrx::Error keyTaken(const config::Node& n) {
  return apiErr("CONFLICT", "node " + n.ID + " has this node key already");
}

// The node made from a link; without sealing, only the parts the checks
// read.
Result<config::Node> fromLink(std::string_view id, const link::Link& l, bool seal) {
  if (seal) return config::NodeFromLink(id, l);
  config::Node n;
  n.ID = std::string(id);
  n.Label = l.Label;
  n.NodeKey = config::NodeKeyString(l.NodeKey);
  n.Enabled = true;
  return n;
}

// Starts from an empty set, so a field the request omits ends up unset. As updateNode assigns the
// whole set, sending only maxAge drops a stored Mode.
Result<config::NodeCarriers> parseCarriers(const NodeCarriers& c) {
  config::NodeCarriers out;
  if (c.Mode) out.Mode = {*c.Mode, true};
  if (c.UDP) out.UDP = {*c.UDP, true};
  if (c.Target) out.Target = {*c.Target, true};
  if (c.MaxAge) {
    auto d = config::UnmarshalText(*c.MaxAge);
    if (!d) return invalidParams("carriers.maxAge: " + d.error().Message());
    out.MaxAge = {*d, true};
  }
  if (c.ByteBudget) out.ByteBudget = {*c.ByteBudget, true};
  return out;
}

}  // namespace

Result<nodeCreate> parseNodeCreate(std::string_view raw, bool seal) {
  NodeCreate p;
  if (auto r = decode(raw, p); !r) return r.error();
  auto l = parseLink(p.Link);
  if (!l) return l.error();
  auto n = fromLink(p.ID, *l, seal);
  if (!n) return n.error();
  if (p.Label) n->Label = *p.Label;
  if (p.Enabled) n->Enabled = *p.Enabled;
  // idGiven tells createNode whether to test the id for a clash or to pick a free one, which takes
  // the document's nodes.
  return nodeCreate{std::move(*n), !p.ID.empty()};
}

Result<void> createNode(config::Engine& doc, const nodeCreate& c, Node& out) {
  if (const auto* n = withKey(doc, c.node.NodeKey, nullptr)) return keyTaken(*n);
  config::Node node = c.node;
  if (c.idGiven) {
    if (findNode(doc, node.ID)) return apiErr("CONFLICT", "the node id " + node.ID + " is in use");
  } else {
    node.ID = config::FreeNodeID(doc.Nodes);
  }
  // Filled before the move below empties node.
  out = publicNode(node);
  doc.Nodes.push_back(std::move(node));
  return {};
}

Result<nodeUpdate> parseNodeUpdate(std::string_view raw, bool seal) {
  nodeUpdate c;
  if (auto r = decode(raw, c.u); !r) return r.error();
  if (c.u.ID.empty()) return invalidParams("id is required");
  if (c.u.Link) {
    auto l = parseLink(*c.u.Link);
    if (!l) return l.error();
    auto n = fromLink(c.u.ID, *l, seal);
    if (!n) return n.error();
    c.replacement = std::move(*n);
    // Kept beside the replacement because updateNode compares it with the secret of the stored
    // node's link.
    c.secret = l->Secret;
  }
  if (c.u.Carriers) {
    auto carriers = parseCarriers(*c.u.Carriers);
    if (!carriers) return carriers.error();
    c.carriers = std::move(*carriers);
  }
  return c;
}

Result<void> updateNode(config::Engine& doc, const nodeUpdate& c, Node& out) {
  config::Node* node = nullptr;
  for (auto& n : doc.Nodes)
    if (!node && n.ID == c.u.ID) node = &n;
  if (!node) return noNode(c.u.ID);
  if (c.replacement) {
    // The node itself is skipped, so a link with its present key is no conflict.
    if (const auto* other = withKey(doc, c.replacement->NodeKey, node)) return keyTaken(*other);
    config::Node next = *c.replacement;
    // The same access secret keeps its sealed text: nothing to rewrite.
    auto old = node->Link();
    if (old && old->Secret.Equal(c.secret)) next.Secret = node->Secret;
    if (next.Label.empty()) next.Label = node->Label;
    // A link carries no choice about these two, so the stored ones survive the replacement.
    next.Enabled = node->Enabled;
    next.Carriers = node->Carriers;
    *node = std::move(next);
  }
  // Explicit fields come after the replacement and win: a link labelled A sent with Label B leaves
  // B.
  if (c.u.Label) node->Label = *c.u.Label;
  if (c.u.Enabled) node->Enabled = *c.u.Enabled;
  if (c.carriers) node->Carriers = *c.carriers;
  out = publicNode(*node);
  return {};
}

Result<void> deleteNode(config::Engine& doc, const std::string& id) {
  auto it = doc.Nodes.begin();
  while (it != doc.Nodes.end() && it->ID != id) ++it;
  if (it == doc.Nodes.end()) return noNode(id);
  // Gathers every reference before refusing, so one answer names them all: "node n1 is still named
  // by the selection, rule r2".
  std::vector<std::string> by;
  if (doc.Desired.Selection == id) by.push_back("the selection");
  // A Node left beside another action is not a reference and does not block the removal.
  if (doc.Settings.DefaultAction.Action == "node" && doc.Settings.DefaultAction.Node == id)
    by.push_back("defaultAction");
  for (const auto& r : doc.Rules)
    if (r.Action == "node" && r.Node == id) by.push_back("rule " + r.ID);
  for (const auto& s : doc.DNSServers)
    if (s.Path == "node" && s.Node == id) by.push_back("DNS server " + s.ID);
  if (!by.empty()) {
    std::string list;
    for (const auto& b : by) list += (list.empty() ? "" : ", ") + b;
    return apiErr("CONFLICT", "node " + id + " is still named by " + list);
  }
  doc.Nodes.erase(it);
  return {};
}

}  // namespace vrx::methods
