#include "security/log/desensitizer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include "core/log/log.h"
#include "platform/log/log.h"

namespace arkvale::security {
namespace {

// The built-in sensitive words, one comma-separated text; entries are never empty.
constexpr std::string_view kDefaultSensitiveWords =
    "APP CODE TOKEN,APPCODETOKEN,APP_CODE_TOKEN,Authorization,HmacSHA256,PRIVATE KEY,PRIVATEKEY"
    ",PRIVATE_KEY,PUBLIC KEY,PUBLICKEY,PUBLIC_KEY,RSA PRIVATE,SECRET ACCESS KEY,SECRETACCESSKEY"
    ",SECRET_ACCESS_KEY,TESTING KEY,X Auth Key,X Auth User,X-Auth-Key,X-Auth-User,XAuthKey,XAuthUser"
    ",access key,access_key,accesskey,api key,api_key,apicode,apikey,app code,app key,app secret"
    ",app-code,app-key,app.code,app.key,app_code,app_code_token,app_key,app_secret,appcode,appkey"
    ",appsecret,authority data,authority-data,authoritydata,authorization,bintrayKey,bintraykey"
    ",bmc username,bmc_username,bmcusername,ca file,ca_file,cacert,cafile,cert file,cert_file"
    ",certfile,certificate,client key data,client-key-data,clientkeydata,cmd,command,configdrive:"
    ",configdrive=,cookie,credential,crypt,curl client key,curl_client_key,curlclientkey"
    ",database username,database_username,databaseusername,db2://,email,encoded key,encoded_key"
    ",encodedkey,etcd service key,etcd_service_key,etcdservicekey,finger,global db username"
    ",global_db_username,globaldbusername,hmac keys,hmac_keys,hmackeys,hmacsha256,iam auth"
    ",iam service name,iam user,iam_auth,iam_service_name,iam_user,iamauth,iamservicename,iamuser"
    ",id rsa,id_rsa,idrsa,information,inkey,ipmi user,ipmi username,ipmi_user,ipmi_username,ipmiuser"
    ",ipmiusername,key data,key name,key pair,key-pair,key_data,key_name,key_pair,keydata,keyname"
    ",keypair,masterauth,meta,metadata,mysql://,openssh key,openssh-key,opensshkey,oracle:thin:@,pass"
    ",passw,password,phone,postgresql:,prikey,private key,private_key,public key,public_key,pwd"
    ",requirepass,root,root Key,rootKey,root_Key,root_key,rsa private,secret key,secretKey"
    ",secret_access_key,secret_key,secretkey,service key,service_key,servicekey,session,sharekey,sign"
    ",sqlserver://,ssh rsa,ssh-rsa,sshrsa,testing key,token,user data,user_data,userdata,x-auth-key"
    ",x-auth-user,X-User-Profile,X User Profile,X_User_Profile,ticket";

// Calls `entry` with the position (from 1) and text of every comma-separated entry of
// `text`, empty ones included.
template <typename F>
void forEachEntry(std::string_view text, F entry) {
  for (std::size_t position = 1;; ++position) {
    std::size_t comma = text.find(',');
    entry(position, text.substr(0, comma));
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

// Appends the non-empty comma-separated entries of `text` to `words`.
void appendWords(std::string_view text, std::vector<std::string>& words) {
  forEachEntry(text, [&](std::size_t, std::string_view entry) {
    if (!entry.empty()) words.emplace_back(entry);
  });
}

// Appends the entries of kSensitiveWordsEnv like appendWords, but skips, with a warning,
// each entry longer than kMaxSensitiveWordLength. The warning names the entry by its
// position and length only: the entry may itself be a secret.
void appendExtraWords(std::string_view text, std::vector<std::string>& words) {
  forEachEntry(text, [&](std::size_t position, std::string_view entry) {
    if (entry.size() > kMaxSensitiveWordLength) {
      ARK_WARNINGF("{}: entry {} is ignored: it is {} bytes long, longer than the limit of {} bytes",
                   kSensitiveWordsEnv, position, entry.size(), kMaxSensitiveWordLength);
    } else if (!entry.empty()) {
      words.emplace_back(entry);
    }
  });
}

// Lower-cases a UTF-8 text with the full, language-independent case mappings of the
// Unicode character database: mappings that expand (U+0130 becomes "i" and U+0307) or
// depend on context (a capital sigma at the end of a word becomes the final sigma) are
// applied. Ill-formed UTF-8 bytes are kept as they are.
std::string toLower(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return std::string(text);
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode error = U_ZERO_ERROR;
  // The root locale (""), so that no Turkish or Lithuanian tailoring applies whatever the
  // process's locale is.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), sink, nullptr,
                            error);
  if (U_FAILURE(error)) return std::string(text);
  return out;
}

// The distinct words of `words`, lower-cased unless `case_sensitive`; empty words are
// skipped (a matcher has no state for them).
std::unique_ptr<collection::Set<std::string>> getDeduplicateWords(const std::vector<std::string>& words,
                                                                  bool case_sensitive) {
  auto set = collection::NewSet<std::string>();
  for (const std::string& w : words) {
    if (!w.empty()) set->Add({case_sensitive ? w : toLower(w)});
  }
  return set;
}

}  // namespace

std::string_view DefaultSensitiveWords() { return kDefaultSensitiveWords; }

std::unique_ptr<Desensitizer> DefaultDesensitizer() {
  std::unique_ptr<Desensitizer> d(new Desensitizer());
  d->LogMaxLength = 2000;
  d->InjectionSymbols = "\n\r\f\b\v\x7f";
  d->InjectionReplacement = '.';
  appendWords(kDefaultSensitiveWords, d->SensitiveWords);
  if (const char* extra = std::getenv(kSensitiveWordsEnv)) appendExtraWords(extra, d->SensitiveWords);
  d->CaseSensitive = false;
  d->SensitiveReplacement = '*';
  d->ReplaceLength = 20;
  d->IgnoreTag = "[Ignore]";
  return d;
}

std::shared_ptr<Desensitizer> NewDesensitizer() {
  std::shared_ptr<Desensitizer> d = DefaultDesensitizer();
  d->Initialize();
  return d;
}

Status Desensitizer::validate() {
  if (InjectionReplacement == 0) InjectionReplacement = '.';
  if (SensitiveReplacement == 0) SensitiveReplacement = '*';
  if (ReplaceLength < 1) return Status::Error("invalid replace length");
  return Status();
}

void Desensitizer::Initialize() {
  std::lock_guard<std::mutex> lock(mutex);
  if (initialized.load(std::memory_order_relaxed)) return;
  if (Status status = validate(); !status.ok()) {
    corelog::Panicw("initialize desensitizer failed", {"error", status.message()});
  }

  injectionSymbolsSet = collection::NewSet<unsigned char>();
  for (char c : InjectionSymbols) injectionSymbolsSet->Add({static_cast<unsigned char>(c)});
  lowerWords = !CaseSensitive;
  sensitiveWordsSet = getDeduplicateWords(SensitiveWords, CaseSensitive);
  std::vector<std::string> keywords;
  sensitiveWordsSet->ForEach([&](const std::string& w) {
    maxWordLength = std::max(maxWordLength, static_cast<std::int64_t>(w.size()));
    keywords.push_back(w);
  });
  for (char c : InjectionSymbols) keywords.emplace_back(1, c);
  auto white_set = getDeduplicateWords(WhiteList, CaseSensitive);
  white_set->ForEach(
      [&](const std::string& w) { maxWordLength = std::max(maxWordLength, static_cast<std::int64_t>(w.size())); });
  matcher.emplace(Matcher::CompileByteSlices(std::move(keywords)));
  whiteMatcher.emplace(Matcher::CompileStrings(white_set->Slice()));

  // Tables for the masking loop.
  std::array<unsigned char, 256> fold{};
  for (int b = 0; b < 256; ++b) {
    fold[b] = static_cast<unsigned char>(!CaseSensitive && b >= 'A' && b <= 'Z' ? b + 32 : b);
    isInjectionSymbol[b] = injectionSymbolsSet->Contains(static_cast<unsigned char>(b));
  }
  for (automaton* a : {&sensitive, &white}) {
    if (Status status = a->build(a == &sensitive ? *matcher : *whiteMatcher, fold); !status.ok()) {
      corelog::Panicw("initialize desensitizer failed", {"error", status.message()});
    }
  }
  initialized.store(true, std::memory_order_release);
}

void Desensitizer::ensureInitialized() const {
  if (!initialized.load(std::memory_order_acquire)) {
    // Every Desensitizer is created non-const by DefaultDesensitizer.
    const_cast<Desensitizer*>(this)->Initialize();
  }
}

Status Desensitizer::automaton::build(const Matcher& m, const std::array<unsigned char, 256>& fold) {
  const std::int64_t n = m.size();
  const std::int64_t* const base = m.baseData();
  const std::int64_t* const check = m.checkData();
  const std::int64_t* const fail = m.failData();
  auto occupied = [check](std::int64_t t) { return check[t] >= 0; };  // for t >= 1
  // Bytes that label some edge get a column each; all others share column 0, which leads
  // to the root from every state.
  std::array<bool, 256> labels{};
  for (std::int64_t t = 1; t < n; ++t) {
    if (occupied(t)) labels[t - base[check[t]]] = true;
  }
  std::array<std::uint16_t, 256> byLabel{};
  std::vector<unsigned char> representative = {0};
  for (int c = 0; c < 256; ++c) {
    if (labels[c]) {
      byLabel[c] = static_cast<std::uint16_t>(2 * representative.size());
      representative.push_back(static_cast<unsigned char>(c));
    }
  }
  for (int b = 0; b < 256; ++b) column[b] = byLabel[fold[b]];
  shift = 1;
  while ((std::size_t{1} << shift) < 2 * representative.size()) ++shift;
  if ((static_cast<std::uint64_t>(n) << shift) > std::numeric_limits<std::uint32_t>::max()) {
    return Status::Error("too many keyword states");
  }

  // The states in breadth-first order, from the parent links: children of each state are
  // grouped by counting, then the order grows level by level. A failure state is always
  // shallower than its state, so it comes first in this order.
  std::vector<std::int64_t> firstChild(n + 1, 0);
  for (std::int64_t t = 1; t < n; ++t) {
    if (occupied(t)) ++firstChild[check[t] + 1];
  }
  for (std::int64_t s = 0; s < n; ++s) firstChild[s + 1] += firstChild[s];
  std::vector<std::int64_t> children(firstChild[n]);
  {
    std::vector<std::int64_t> fill(firstChild.begin(), firstChild.end() - 1);
    for (std::int64_t t = 1; t < n; ++t) {
      if (occupied(t)) children[fill[check[t]]++] = t;
    }
  }
  longest.assign(n, 0);
  depth.assign(n, 0);
  std::vector<std::int64_t> order = {0};
  order.reserve(children.size() + 1);
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::int64_t s = order[k];
    if (!m.outputOf(s).empty()) longest[s] = m.outputOf(s).back();
    for (std::int64_t c = firstChild[s]; c < firstChild[s + 1]; ++c) {
      depth[children[c]] = depth[s] + 1;
      order.push_back(children[c]);
    }
  }

  // The transition for a byte is the edge when there is one, else the failure state's
  // transition (the root's: the root), which is already known: one step per entry.
  delta.assign(static_cast<std::size_t>(n) << shift, 0);
  for (std::int64_t s : order) {
    const std::size_t row = static_cast<std::size_t>(s) << shift;
    const std::size_t fail_row = static_cast<std::size_t>(fail[s]) << shift;
    for (std::size_t k = 1; k < representative.size(); ++k) {
      std::uint32_t entry = 0;
      if (m.hasEdge(s, representative[k])) {
        const std::int64_t t = base[s] + representative[k];
        entry = static_cast<std::uint32_t>((t << shift) | (longest[t] != 0 ? 1 : 0));
      } else if (s != 0) {
        entry = delta[fail_row + 2 * k];
      }
      delta[row + 2 * k] = entry;
      delta[row + 2 * k + 1] = entry;
    }
  }
  return Status();
}

template <bool kWhite>
std::int64_t Desensitizer::replace(char* buffer, std::int64_t n, std::int64_t p, std::uint32_t s,
                                   std::uint32_t w) const {
  if (isInjectionSymbol[static_cast<unsigned char>(buffer[p - 1])]) {
    buffer[p - 1] = InjectionReplacement;
    return p;
  }
  // Any length from n on masks to the end alike; clamping keeps the sums from overflowing.
  const std::int64_t length = std::min(ReplaceLength, n);
  std::int64_t result = p + length;
  // Look ahead for a keyword or white-listed word that begins before `result`. Once
  // result is at p nothing will be masked. A word that ends after j and begins before
  // result has its first bytes up to j as a suffix of the state at j, so the walk ends
  // when both states are no deeper than j - result + 1.
  const std::int64_t window = std::min(n, p + length + maxWordLength);
  for (std::int64_t j = p; j < window && result > p; ++j) {
    s = sensitive.step(s, buffer[j]);
    if (automaton::ends(s) && !isInjectionSymbol[static_cast<unsigned char>(buffer[j])]) {
      result = std::min(result, j - sensitive.longestAt(s) + 1);
    }
    bool white_deep = false;
    if constexpr (kWhite) {
      w = white.step(w, buffer[j]);
      if (automaton::ends(w)) result = std::min(result, j - white.longestAt(w) + 1);
      white_deep = white.depthAt(w) > j - result + 1;
    }
    if (!white_deep && sensitive.depthAt(s) <= j - result + 1) break;
  }
  if (result <= p) return p;
  const std::int64_t end = std::min(result, n);
  if (Separators.empty()) {
    std::memset(buffer + p, SensitiveReplacement, static_cast<std::size_t>(end - p));
    return result;
  }
  for (std::int64_t q = p; q < end; ++q) {
    auto it = Separators.find(buffer[q]);
    if (it != Separators.end() && it->second == StrategySkip) continue;
    if (it != Separators.end() && it->second == StrategyStop) return q + 1;
    buffer[q] = SensitiveReplacement;
  }
  return result;
}

std::uint32_t Desensitizer::automaton::feed(const char* buffer, std::int64_t from, std::int64_t to,
                                            std::uint32_t row) const {
  for (std::int64_t j = from; j <= to; ++j) row = step(row, buffer[j]);
  return row;
}

// The state after a byte depends only on the last `depth` bytes fed (it stands for the
// longest of their suffixes that begins a keyword). So besides the chain that goes on from
// `row`, more chains start at the root `depth` bytes before later stretches of the text;
// after those bytes their states are exact. The chains are independent, which lets the
// processor overlap their table loads. The first keyword end in text order is the answer;
// work past it is dropped.
std::int64_t Desensitizer::automaton::nextEnd(const char* buffer, std::int64_t i, std::int64_t limit,
                                              std::uint32_t& row, std::int64_t depth) const {
  constexpr int kChains = 4;
  constexpr std::int64_t kMaxStride = 128;
  const std::uint32_t* const d = delta.data();
  const std::uint16_t* const col = column.data();
  auto at = [col](const char* p) { return col[static_cast<unsigned char>(*p)]; };
  // Keywords come in clusters, so the first block is short; each block without a keyword
  // end doubles the stretch a chain covers.
  std::int64_t wanted = 16;
  for (;; wanted = std::min(2 * wanted, kMaxStride)) {
    // Chain c starts at i + c * stride and takes stride + depth bytes, of which the first
    // `depth` only warm it up (chain c - 1 covers them); chain 0 starts warm.
    const std::int64_t stride = std::min(wanted, (limit - i - depth) / kChains);
    if (stride < 8) break;
    const std::int64_t steps = stride + depth;
    const char* const p0 = buffer + i;
    std::uint32_t s[kChains] = {row};
    std::int64_t k = 0;
    // Warm-up: only chain 0 counts.
    for (; k < depth; ++k) {
#pragma GCC unroll 8
      for (int c = 0; c < kChains; ++c) s[c] = d[s[c] + at(p0 + c * stride + k)];
      if (ends(s[0])) {
        row = s[0];
        return i + k;
      }
    }
    // The earliest keyword end found so far: its chain (kChains while none), position, state.
    int best = kChains;
    std::int64_t best_pos = 0;
    std::uint32_t best_row = 0;
    for (; k < steps; ++k) {
      std::uint32_t any = 0;
#pragma GCC unroll 8
      for (int c = 0; c < kChains; ++c) {
        s[c] = d[s[c] + at(p0 + c * stride + k)];
        any |= s[c];
      }
      if ((any & 1) == 0) continue;
      for (int c = 0; c < best; ++c) {
        if (ends(s[c])) {
          best = c;
          best_pos = i + c * stride + k;
          best_row = s[c];
          break;
        }
      }
      if (best == 0) break;
    }
    if (best < kChains) {
      row = best_row;
      return best_pos;
    }
    i += kChains * stride + depth;  // just past the last chain's last byte
    row = s[kChains - 1];
  }
  for (; i < limit; ++i) {
    row = d[row + at(buffer + i)];
    if (ends(row)) return i;
  }
  return limit;
}

// The masking scan: find the next byte at which a keyword ends, mask after it, go on.
template <bool kWhite>
void Desensitizer::scan(char* buffer, std::int64_t n) const {
  const std::int64_t limit = LogMaxLength > 0 && LogMaxLength < n ? LogMaxLength : n;
  const std::int64_t depth = std::max<std::int64_t>(maxWordLength, 1);
  std::uint32_t s = 0;
  // The white-list state is only needed where a keyword ends: it is the state after
  // feeding every byte before `white_pos` (as the scan fed them), then catching up.
  std::uint32_t w = 0;
  std::int64_t white_pos = 0;
  std::int64_t i = 0;
  while (i < limit) {
    const std::int64_t end = sensitive.nextEnd(buffer, i, limit, s, depth);
    if (end >= limit) return;
    if constexpr (kWhite) {
      // Past `depth` fresh bytes the state is fixed by them alone.
      if (end - white_pos >= depth) {
        w = white.feed(buffer, end - depth + 1, end, 0);
      } else {
        w = white.feed(buffer, white_pos, end, w);
      }
      white_pos = end + 1;
      if (automaton::ends(w)) {
        i = end + 1;
        continue;
      }
    }
    i = replace<kWhite>(buffer, n, end + 1, s, w);
    white_pos = i;
  }
}

void Desensitizer::findAllAndReplace(char* buffer, std::int64_t n) const {
  if (n == 0) return;
  ensureInitialized();
  if (!IgnoreTag.empty() && std::string_view(buffer, n).starts_with(IgnoreTag)) return;
  // An empty white list never matches; its automaton step is then skipped.
  if (whiteMatcher->size() > 1) {
    scan<true>(buffer, n);
  } else {
    scan<false>(buffer, n);
  }
}

void Desensitizer::Desensitize(std::span<char> buffer) const {
  findAllAndReplace(buffer.data(), static_cast<std::int64_t>(buffer.size()));
}

std::vector<char> Desensitizer::DesensitizeCopy(std::span<const char> buffer) const {
  std::vector<char> copy(buffer.begin(), buffer.end());
  Desensitize(copy);
  return copy;
}

std::string Desensitizer::DesensitizeString(std::string_view text) const {
  std::string copy(text);
  DesensitizeStringUnsafe(copy);
  return copy;
}

void Desensitizer::DesensitizeStringUnsafe(std::string& text) const {
  findAllAndReplace(text.data(), static_cast<std::int64_t>(text.size()));
}

bool Desensitizer::Contains(std::string_view word) const {
  ensureInitialized();
  return sensitiveWordsSet->Contains(lowerWords ? toLower(word) : std::string(word));
}

std::vector<Match> Desensitizer::FindAllByteSlice(std::span<const char> buffer) const {
  ensureInitialized();
  return matcher->FindAllByteSlice(buffer);
}

std::vector<Match> Desensitizer::FindAllString(std::string_view text) const {
  ensureInitialized();
  return matcher->FindAllString(text);
}

std::string Desensitizer::String() const {
  ensureInitialized();
  return matcher->String();
}

}  // namespace arkvale::security
