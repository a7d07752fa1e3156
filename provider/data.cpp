/*
 * Talks to the provider's API and turns its sealed JSON replies into typed records, a stored
 * catalogue and the small values handed to callers. Login, Me and Update go through postData,
 * which adds the token if asked, encrypts, sends, decrypts and passes the JSON to the decode
 * overload for the wanted record; those overloads read their fields through Reader. Update writes
 * the catalogue to the database, and GetServers and GetOperators read it back without a request.
 * tokenMu_ guards the token and mu_ the loading flag, and neither is held during a request.
 */
#include "provider/data.h"

#include <type_traits>

#include "common/http_client.h"
#include "common/outside_json.h"
#include "common/settings.h"

namespace quillnet::provider {
namespace {

using nlohmann::json;

std::string typeName(const json& j) { return j.type_name(); }

// Each reader leaves the zero value for a missing or null key and fails on a wrong type.
class Reader {
 public:
  // Keeps a reference to the JSON value and a view of the record name, so both must outlive the
  // reader.
  Reader(const json& j, std::string_view record) : j_(j), record_(record) {}

  // Null passes as an empty record: find then returns nullptr for each key and the fields keep
  // their values. Any other non-object is refused here with the record's name in the error.
  Status object() const {
    if (j_.is_null() || j_.is_object()) return {};
    return errorf("cannot decode {} into {}", typeName(j_), record_);
  }
  // Folds a missing key, a null value and a null record into nullptr, so the field readers need a
  // single check. The pointer leads into the JSON value and is valid only as long as that is.
  const json* find(std::string_view key) const {
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(key);
    return it == j_.end() || it->is_null() ? nullptr : &*it;
  }
  // Call only after find(key) has given a value, since the result is dereferenced unchecked. The
  // type named is that of the value under the key, so a number inside a list of texts is reported
  // as an array.
  Status wrongType(std::string_view key, const char* want) const {
    return errorf("cannot decode {} into field {}.{} of type {}", typeName(*find(key)), record_,
                  key, want);
  }
  Status boolean(std::string_view key, bool& out) const {
    const json* v = find(key);
    if (!v) return {};
    if (!v->is_boolean()) return wrongType(key, "bool");
    out = v->get<bool>();
    return {};
  }
  Status text(std::string_view key, std::string& out) const {
    const json* v = find(key);
    if (!v) return {};
    if (!v->is_string()) return wrongType(key, "string");
    out = v->get<std::string>();
    return {};
  }
  Status optionalText(std::string_view key, std::optional<std::string>& out) const {
    const json* v = find(key);
    if (!v) return {};
    if (!v->is_string()) return wrongType(key, "string");
    out = v->get<std::string>();
    return {};
  }
  Status textList(std::string_view key, std::vector<std::string>& out) const {
    const json* v = find(key);
    if (!v) return {};
    if (!v->is_array()) return wrongType(key, "[]string");
    for (const auto& item : *v) {
      // A null element keeps its place as an empty text: ["a", null] gives two entries, the second
      // one empty.
      if (item.is_null()) {
        out.emplace_back();
      } else if (item.is_string()) {
        out.push_back(item.get<std::string>());
      } else {
        return wrongType(key, "[]string");
      }
    }
    return {};
  }
  Status textMap(std::string_view key, std::map<std::string, std::string>& out) const {
    const json* v = find(key);
    if (!v) return {};
    if (!v->is_object()) return wrongType(key, "map[string]string");
    for (const auto& [k, item] : v->items()) {
      if (item.is_null()) {
        // Indexing alone inserts the key with an empty text, so a null value does not drop its key
        // from the map.
        out[k];
      } else if (item.is_string()) {
        out[k] = item.get<std::string>();
      } else {
        return wrongType(key, "map[string]string");
      }
    }
    return {};
  }

 private:
  const json& j_;
  std::string_view record_;
};

// Leaves the enclosing function with the first failed Status; fields written before that stay
// written. The do-while makes it a single statement, so it can be the body of an unbraced loop as
// in decodeServerList.
#define QN_TRY(expr)               \
  do {                             \
    if (Status s_ = (expr); !s_) { \
      return s_;                   \
    }                              \
  } while (0)

Status decodeSpecialASN(const json& j, catalogue::rUpdtSpecialASNSettings& out) {
  Reader r(j, "rUpdtSpecialASNSettings");
  QN_TRY(r.object());
  QN_TRY(r.text("asns", out.ASNs));
  QN_TRY(r.text("cmd", out.CMD));
  return r.textList("iplist", out.IPList);
}

Status decodeSpecial(const json& j, catalogue::rUpdtSpecial& out) {
  Reader r(j, "rUpdtSpecial");
  QN_TRY(r.object());
  QN_TRY(r.boolean("enabled", out.Enabled));
  if (const json* s = r.find("settings")) {
    Reader settings(*s, "rUpdtSpecialSettings");
    QN_TRY(settings.object());
    QN_TRY(settings.text("config", out.Settings.CMD));
    QN_TRY(settings.text("title", out.Settings.Title));
  }
  if (const json* list = r.find("asn_based")) {
    if (!list->is_array()) return r.wrongType("asn_based", "[]rUpdtSpecialASNSettings");
    // Each element is appended first and filled in place, so a null element stays in the list as a
    // record with empty fields.
    for (const auto& item : *list) {
      QN_TRY(decodeSpecialASN(item, out.ASNBased.emplace_back()));
    }
  }
  return {};
}

Status decodeServer(const json& j, catalogue::rUpdtServer& out, std::string_view documentField) {
  Reader r(j, "rUpdtServer");
  QN_TRY(r.object());
  QN_TRY(r.text("id", out.ID));
  QN_TRY(r.text("protocol", out.Protocol));
  QN_TRY(r.text("photo", out.Photo));
  QN_TRY(r.text("title", out.Title));
  // The caller chooses the key that holds the configuration text. If the reply lacks that key,
  // Config stays empty and decoding still succeeds.
  QN_TRY(r.text(documentField, out.Config));
  return r.textList("operators", out.Operators);
}

Status decodeServerList(const json& j, catalogue::rUpdtServerList& out,
                        std::string_view documentField) {
  Reader r(j, "rUpdtServerList");
  QN_TRY(r.object());
  QN_TRY(r.textMap("operators", out.Operators));
  QN_TRY(r.textMap("asns", out.ASNs));
  if (const json* special = r.find("special_setting")) {
    QN_TRY(decodeSpecial(*special, out.Special));
  }
  if (const json* servers = r.find("servers")) {
    if (!servers->is_array()) return r.wrongType("servers", "[]rUpdtServer");
    for (const auto& item : *servers)
      QN_TRY(decodeServer(item, out.Servers.emplace_back(), documentField));
  }
  return {};
}

// Compact JSON; invalid UTF-8 in a text is replaced rather than failing the request.
std::string compact(const json& j) {
  // Indent -1 keeps the text on one line, and non-ASCII characters stay as UTF-8. The library's
  // default error handler would throw on an invalid byte.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// The JSON library finds the to_json overloads by argument-dependent lookup, so they must stay in
// the namespace of their types.
void to_json(json& j, const MUser& v) {
  j = json{{"username", v.Username}, {"multilogin", v.Multilogin}, {"expireDate", v.ExpireDate}};
}
void to_json(json& j, const MServer& v) {
  j = json{{"id", v.ID},
           {"photo", v.Photo},
           {"title", v.Title},
           {"operators", v.Operators.empty() ? json::array() : json(v.Operators)}};
}
void to_json(json& j, const MOperator& v) { j = json{{"id", v.ID}, {"name", v.Name}}; }
void to_json(json& j, const MUpdate& v) {
  j = json{{"specialEnabled", v.SpecialEnabled}, {"specialName", v.SpecialName}, {"gool", v.Gool}};
}

namespace {
// "ok" and an optional text "msg": the shape of rLogin and rError.
Status decodeOkMessage(const json& j, std::string_view record, bool& ok,
                       std::optional<std::string>& message) {
  Reader r(j, record);
  QN_TRY(r.object());
  QN_TRY(r.boolean("ok", ok));
  return r.optionalText("msg", message);
}
}  // namespace

Status decode(const json& j, rLogin& out) {
  return decodeOkMessage(j, "rLogin", out.Ok, out.Message);
}

Status decode(const json& j, rUser& out) {
  Reader r(j, "rUser");
  QN_TRY(r.object());
  QN_TRY(r.boolean("ok", out.Ok));
  QN_TRY(r.optionalText("msg", out.Message));
  QN_TRY(r.optionalText("multilogin", out.Multilogin));
  return r.optionalText("expireDate", out.ExpireDate);
}

Status decode(const json& j, rError& out) {
  return decodeOkMessage(j, "rError", out.Ok, out.Message);
}

// A missing or null msg leaves ServerList unset, which Update reports as a server error, while an
// empty object gives a list that is present but empty. A text msg, as in a failure envelope, is
// refused by decodeServerList, and postData then tries the reply as rError.
Status decode(const json& j, rUpdtBase& out, std::string_view documentField) {
  Reader r(j, "rUpdtBase");
  QN_TRY(r.object());
  QN_TRY(r.boolean("ok", out.Ok));
  if (const json* list = r.find("msg")) {
    out.ServerList.emplace();
    QN_TRY(decodeServerList(*list, *out.ServerList, documentField));
  }
  return {};
}

Data::Data(std::unique_ptr<QCrypto> crypto, std::unique_ptr<catalogue::Database> db,
           const DataOptions& options)
    : crypto_(std::move(crypto)),
      db_(std::move(db)),
      baseUrl_("https://" + options.host + "/api/v2windows"),
      extraCaFile_(options.extraCaFile),
      stallLimit_(options.stallLimit),
      documentField_(options.documentField) {}

Result<std::unique_ptr<Data>> Data::NewData() {
  return NewData(DataOptions{.host = std::string(settings::kProviderApiHost),
                             .keyHex = std::string(settings::kPayloadKeyHex),
                             .nonceHex = std::string(settings::kPayloadNonceHex),
                             .extraCaFile = std::string(settings::kExtraCaBundle)});
}

Result<std::unique_ptr<Data>> Data::NewData(const DataOptions& options) {
  auto codec = QCrypto::fromHex(options.keyHex, options.nonceHex);
  if (!codec) return codec.error();
  // The codec sits on the heap, so the address NewDatabase is given stays the same when ownership
  // moves into Data.
  auto crypto = std::make_unique<QCrypto>(std::move(*codec));
  auto db = catalogue::Database::NewDatabase(*crypto, options.dbPath);
  if (!db) return db.error();
  return std::unique_ptr<Data>(new Data(std::move(crypto), std::move(*db), options));
}

// Returns a copy, so the caller can go on using it without the lock while SetToken replaces the
// original.
std::optional<std::string> Data::token() const {
  std::lock_guard lock(tokenMu_);
  return token_;
}

void Data::SetToken(std::optional<std::string> token) {
  std::lock_guard lock(tokenMu_);
  token_ = std::move(token);
}

// Without a token the bytes are returned unparsed and the request carries no such key. With the
// token t, {"a":1} becomes {"a":1,"token":"t"}; a JSON null turns into an object, and a token key
// already there is overwritten.
Result<std::string> Data::addToken(std::string_view bytes) {
  auto token = this->token();
  if (!token) return std::string(bytes);
  json map = json::parse(bytes, nullptr, false);
  if (map.is_discarded() || !(map.is_object() || map.is_null())) {
    return Error("error unmarshaling data: not a json object");
  }
  // json objects keep their keys sorted, so the text has its keys in ascending byte order.
  map["token"] = *token;
  return compact(map);
}

// Pass a fresh target: the decoders leave absent fields untouched, so old values would show
// through. After a failure it may be partly filled and should not be read.
template <typename T>
Status Data::postData(std::string_view path, const json& payload, bool withToken, T& target) {
  std::string body = compact(payload);
  if (withToken) {
    // The token has to go in before Encrypt, as it travels inside the sealed body and not in a
    // header.
    auto merged = addToken(body);
    if (!merged) return wrapError("error adding token", merged.error());
    body = std::move(*merged);
  }
  auto sealed = crypto_->Encrypt(body);
  if (!sealed) return wrapError("error encoding data", sealed.error());

  // Escaping keeps characters such as + and & in the sealed text from being read as form syntax.
  http::Request request{
      .method = "POST",
      .url = baseUrl_ + std::string(path),
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
      .body = "data=" + http::queryEscape(*sealed),
      .stallLimit = stallLimit_,
      .extraCaFile = extraCaFile_,
      // The provider API never redirects; a redirect's body is no sealed reply anyway.
      .maxRedirects = 0,
  };
  // The status code is not examined: failure envelopes come with 200 or 500 alike.
  auto reply = http::send(request);
  if (!reply) return wrapError("error sending request", reply.error());

  auto opened = crypto_->Decrypt(reply->body);
  if (!opened) return wrapError("error decrypting response body", opened.error());

  // A cut character costs that character, not the reply; nesting is bounded before anything
  // walks it.
  auto parsed = quillnet::json::parseOutside<json>(*opened);
  // A parse error is kept rather than returned, so that it leaves through the same wrapped message
  // as a decoding error.
  Status decoded = parsed.ok() ? Status() : Status(parsed.error());
  if (parsed.ok()) {
    // Only the catalogue decoder takes the document key; if constexpr keeps its three-argument
    // call from being compiled for the other records.
    if constexpr (std::is_same_v<T, rUpdtBase>) {
      decoded = decode(*parsed, target, documentField_);
    } else {
      decoded = decode(*parsed, target);
    }
  }
  if (decoded) return {};
  // The reply did not fit the wanted record, so it is tried as a failure envelope:
  // {"ok":false,"msg":"expired"} in answer to a catalogue request gives the error "expired". If
  // that fails too, the first error is the one returned.
  rError failure;
  if (!parsed.ok() || !decode(*parsed, failure)) {
    return wrapError("error unmarshaling response", decoded.error());
  }
  if (failure.Message) return Error(*failure.Message);
  return Error("unknown server error");
}

// The template's body is in this source file, so a new reply record needs its own line here or
// callers elsewhere will not link.
template Status Data::postData(std::string_view, const json&, bool, rLogin&);
template Status Data::postData(std::string_view, const json&, bool, rUser&);
template Status Data::postData(std::string_view, const json&, bool, rUpdtBase&);

// On success the reply's msg is the result. It is not stored here: later requests carry a token
// only once SetToken has been called.
Result<std::string> Data::Login(const std::string& username, const std::string& password) {
  rLogin reply;
  if (!postData("/login/", json{{"username", username}, {"password", password}}, false, reply)) {
    return Error("connection error");
  }
  if (reply.Ok && reply.Message) return *reply.Message;
  if (reply.Message) return Error(*reply.Message);
  return Error("unknown server error");
}

Result<MUser> Data::Me() {
  rUser reply;
  if (!postData("/getMe/", json::object(), true, reply)) return Error("connection error");
  // In a successful reply msg carries the user name, and all three texts must be present to build
  // the result.
  if (reply.Ok && reply.Message && reply.Multilogin && reply.ExpireDate) {
    return MUser{*reply.Message, *reply.Multilogin, *reply.ExpireDate};
  }
  if (reply.Message) return Error(*reply.Message);
  return Error("unknown server error");
}

// Fetches the catalogue and stores it, one call at a time: a second call during the first returns
// "busy" at once instead of waiting.
Result<MUpdate> Data::Update() {
  {
    std::lock_guard lock(mu_);
    if (loading_) return Error("busy");
    loading_ = true;
  }
  // Cleared on every way out; the lock is not held across the request and the transaction.
  struct Done {
    // Created only after this call has set the flag, so a call refused as busy cannot clear the
    // flag of the one still running. The block above has released mu_ by then, which the
    // destructor needs to lock it again.
    Data* self;
    ~Done() {
      std::lock_guard lock(self->mu_);
      self->loading_ = false;
    }
  } done{this};

  rUpdtBase reply;
  if (!postData("/getServers/", json::object(), true, reply)) return Error("connection error");
  // Reached when the reply decoded but reports failure or has no list; the database is left as it
  // was.
  if (!reply.Ok || !reply.ServerList) return Error("server error");
  if (Status s = db_->Update(*reply.ServerList); !s) {
    return errorf("database error: {}", s.error().message());
  }
  // Refers into reply, which lives until the return. The last field is a plain substring test:
  // "run -gool" sets it, "gool" without the dash does not.
  const auto& special = reply.ServerList->Special;
  return MUpdate{.SpecialEnabled = special.Enabled,
                 .SpecialName = special.Settings.Title,
                 .Gool = special.Settings.CMD.find("-gool") != std::string::npos};
}

// Reads what the database holds, without a request. The texts are moved out of the local result,
// and each operator is reduced to its ID; the names come from GetOperators.
Result<std::vector<MServer>> Data::GetServers() {
  auto servers = db_->GetServers();
  if (!servers) return servers.error();
  std::vector<MServer> out;
  out.reserve(servers->size());
  for (auto& s : *servers) {
    MServer m{.ID = std::move(s.ID), .Photo = std::move(s.Photo), .Title = std::move(s.Title)};
    for (auto& op : s.Operators) m.Operators.push_back(std::move(op.ID));
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<MOperator>> Data::GetOperators() {
  auto operators = db_->GetOperators();
  if (!operators) return operators.error();
  std::vector<MOperator> out;
  out.reserve(operators->size());
  for (auto& op : *operators) out.push_back(MOperator{std::move(op.ID), std::move(op.Name)});
  return out;
}

}  // namespace quillnet::provider
