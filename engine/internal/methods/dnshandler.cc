// The DNS methods: the servers and rules by the change pattern, and the
// resolver's check and journal.
#include "engine/internal/methods/dnsanswer.h"
#include "engine/internal/methods/handler.h"
#include "engine/internal/stats/public.h"

namespace vrx::methods {

asio::awaitable<Result<std::string>> Handler::dnsServersList(rt::Context, const control::Caller&,
                                                             std::string_view raw) {
  // Methods that take no parameters check raw first, so a request with a wrong body fails before
  // the configuration is read.
  if (auto r = withoutParams(raw); !r) co_return r.error();
  std::vector<DNSServer> out;
  for (const auto& s : eng_->Config().DNSServers) out.push_back(publicDNSServer(s));
  co_return api::Encode(out);
}

asio::awaitable<Result<std::string>> Handler::dnsServersGet(rt::Context, const control::Caller&,
                                                            std::string_view raw) {
  auto id = idParam(raw);
  if (!id) co_return id.error();
  // A named variable, because findDNSServer returns a pointer into it that is still read when the
  // answer is encoded.
  auto cfg = eng_->Config();
  const auto* s = findDNSServer(cfg, *id);
  if (!s) co_return noDNSServer(*id);
  co_return api::Encode(publicDNSServer(*s));
}

// The create and update methods share one path: parse the request, run the change on the engine's
// copy through Change, and answer with the record the change wrote. Parse errors return before
// Change is called, so a malformed request never reaches the configuration.
asio::awaitable<Result<std::string>> Handler::dnsServersCreate(rt::Context ctx, const control::Caller&,
                                                               std::string_view raw) {
  auto s = parseDNSServer(raw, false);
  if (!s) co_return s.error();
  // Shared between this coroutine and the closure, so the closure has a valid place to write
  // however long it is kept. It is read only after Change has succeeded; before that it is an
  // empty record.
  auto out = std::make_shared<DNSServer>();
  auto change = [in = *s, out](config::Engine& doc) { return createDNSServer(doc, in, *out); };
  if (auto r = co_await eng_->Change(ctx, change); !r) co_return r.error();
  co_return api::Encode(*out);
}

asio::awaitable<Result<std::string>> Handler::dnsServersUpdate(rt::Context ctx, const control::Caller&,
                                                               std::string_view raw) {
  // The true makes the parser require an id, which tells updateDNSServer which entry to replace.
  auto s = parseDNSServer(raw, true);
  if (!s) co_return s.error();
  auto out = std::make_shared<DNSServer>();
  auto change = [in = *s, out](config::Engine& doc) { return updateDNSServer(doc, in, *out); };
  if (auto r = co_await eng_->Change(ctx, change); !r) co_return r.error();
  co_return api::Encode(*out);
}

asio::awaitable<Result<std::string>> Handler::dnsServersDelete(rt::Context ctx, const control::Caller&,
                                                               std::string_view raw) {
  auto id = idParam(raw);
  if (!id) co_return id.error();
  // The id is copied into the closure, so the closure depends on neither raw nor the parsed
  // result.
  auto change = [id = *id](config::Engine& doc) { return deleteDNSServer(doc, id); };
  if (auto r = co_await eng_->Change(ctx, change); !r) co_return r.error();
  // An empty string is the success answer of a method that has nothing to return.
  co_return std::string();
}

asio::awaitable<Result<std::string>> Handler::dnsRulesList(rt::Context, const control::Caller&,
                                                           std::string_view raw) {
  if (auto r = withoutParams(raw); !r) co_return r.error();
  // For orders 20, 10, 10 the answer holds the two rules of order 10 as the configuration lists
  // them, then the one of order 20.
  co_return api::Encode(listDNSRules(eng_->Config()));
}

asio::awaitable<Result<std::string>> Handler::dnsRulesGet(rt::Context, const control::Caller&,
                                                          std::string_view raw) {
  auto id = idParam(raw);
  if (!id) co_return id.error();
  // Held by name for the same reason as in dnsServersGet: r points into it.
  auto cfg = eng_->Config();
  const auto* r = findDNSRule(cfg, *id);
  if (!r) co_return noDNSRule(*id);
  co_return api::Encode(publicDNSRule(*r));
}

asio::awaitable<Result<std::string>> Handler::dnsRulesCreate(rt::Context ctx, const control::Caller&,
                                                             std::string_view raw) {
  auto rule = parseDNSRule(raw, false);
  if (!rule) co_return rule.error();
  auto out = std::make_shared<DNSRule>();
  // The parsed rule is copied in, while out is shared: the closure's input is its own, and its
  // result is visible here.
  auto change = [in = *rule, out](config::Engine& doc) { return createDNSRule(doc, in, *out); };
  if (auto r = co_await eng_->Change(ctx, change); !r) co_return r.error();
  co_return api::Encode(*out);
}

asio::awaitable<Result<std::string>> Handler::dnsRulesUpdate(rt::Context ctx, const control::Caller&,
                                                             std::string_view raw) {
  // An update needs the rule's id, unlike a create.
  auto rule = parseDNSRule(raw, true);
  if (!rule) co_return rule.error();
  auto out = std::make_shared<DNSRule>();
  auto change = [in = *rule, out](config::Engine& doc) { return updateDNSRule(doc, in, *out); };
  if (auto r = co_await eng_->Change(ctx, change); !r) co_return r.error();
  co_return api::Encode(*out);
}

asio::awaitable<Result<std::string>> Handler::dnsRulesDelete(rt::Context ctx, const control::Caller&,
                                                             std::string_view raw) {
  auto id = idParam(raw);
  if (!id) co_return id.error();
  // Whether the id exists is left to deleteDNSRule, which sees the document being changed and not
  // an earlier copy.
  auto change = [id = *id](config::Engine& doc) { return deleteDNSRule(doc, id); };
  if (auto r = co_await eng_->Change(ctx, change); !r) co_return r.error();
  co_return std::string();
}

asio::awaitable<Result<std::string>> Handler::dnsCheck(rt::Context ctx, const control::Caller&,
                                                       std::string_view raw) {
  auto q = parseDNSCheck(raw);
  if (!q) co_return q.error();
  // Only a failed call returns an error below. An entry that itself carries an error is still a
  // normal answer, with the text in its error field.
  auto e = co_await eng_->DNSCheck(ctx, q->name, q->type);
  if (!e) co_return e.error();
  co_return api::Encode(publicDNSCheck(*e));
}

asio::awaitable<Result<std::string>> Handler::dnsJournal(rt::Context, const control::Caller&,
                                                         std::string_view raw) {
  auto q = parseDNSJournal(raw);
  if (!q) co_return q.error();
  // Read without awaiting, so no other step of this coroutine comes between the view and the time
  // stamped on it.
  auto v = eng_->DNSJournal(q->name, int(q->limit));
  co_return api::Encode(publicDNSJournal(v, stats::UnixMilli(clock_.Wall())));
}

}  // namespace vrx::methods
