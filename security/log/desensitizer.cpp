#include "security/log/desensitizer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/log/log.h"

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

// Appends the non-empty comma-separated entries of `text` to `words`.
void appendWords(std::string_view text, std::vector<std::string>& words) {
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view entry = text.substr(0, comma);
    if (!entry.empty()) words.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

// Lower case of a code point encoded in two UTF-8 bytes (U+0080..U+07FF): Latin-1,
// Latin Extended-A, Greek and Cyrillic capitals; anything else is returned as it is.
char32_t lowerRune(char32_t r) {
  auto even_up = [r](char32_t lo, char32_t hi) { return r >= lo && r <= hi && (r - lo) % 2 == 0; };
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7) || (r >= 0x391 && r <= 0x3AB && r != 0x3A2) || (r >= 0x410 && r <= 0x42F)) {
    return r + 32;
  }
  if (r == 0x130) return U'i';
  if (r == 0x178) return 0xFF;
  if (even_up(0x100, 0x12E) || even_up(0x132, 0x136) || even_up(0x139, 0x147) || even_up(0x14A, 0x176) ||
      even_up(0x179, 0x17D) || even_up(0x460, 0x480) || even_up(0x48A, 0x4BE) || even_up(0x4C1, 0x4CD) ||
      even_up(0x4D0, 0x4FE)) {
    return r + 1;
  }
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r == 0x386) return 0x3AC;
  if (r >= 0x388 && r <= 0x38A) return r + 37;
  if (r == 0x38C) return 0x3CC;
  if (r == 0x38E || r == 0x38F) return r + 63;
  if (r == 0x4C0) return 0x4CF;
  return r;
}

// Lower-cases a UTF-8 text (see Desensitizer::Contains for the letters covered).
std::string toLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      continue;
    }
    auto b2 = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (b >= 0xC2 && b <= 0xDF && (b2 & 0xC0) == 0x80) {
      char32_t r = lowerRune((static_cast<char32_t>(b & 0x1F) << 6) | (b2 & 0x3F));
      if (r < 0x80) {
        out.push_back(static_cast<char>(r));
      } else {
        out.push_back(static_cast<char>(0xC0 | (r >> 6)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
      }
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(b));  // longer sequences and stray bytes stay
  }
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
  if (const char* extra = std::getenv(kSensitiveWordsEnv)) appendWords(extra, d->SensitiveWords);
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
  sensitive.build(*matcher, fold);
  white.build(*whiteMatcher, fold);
  initialized.store(true, std::memory_order_release);
}

void Desensitizer::ensureInitialized() const {
  if (!initialized.load(std::memory_order_acquire)) {
    // Every Desensitizer is created non-const by DefaultDesensitizer.
    const_cast<Desensitizer*>(this)->Initialize();
  }
}

void Desensitizer::automaton::build(const Matcher& m, const std::array<unsigned char, 256>& fold) {
  // Bytes that label some edge get a column each; all others share column 0, which leads
  // to the root from every state.
  std::array<bool, 256> labels{};
  for (std::int64_t t = 1; t < m.size(); ++t) {
    std::int64_t parent = m.checkData()[t];
    if (parent >= 0) labels[t - m.baseData()[parent]] = true;
  }
  std::array<std::uint8_t, 256> byLabel{};
  std::vector<unsigned char> representative = {0};
  for (int c = 0; c < 256; ++c) {
    if (labels[c]) {
      byLabel[c] = static_cast<std::uint8_t>(2 * representative.size());
      representative.push_back(static_cast<unsigned char>(c));
    }
  }
  for (int b = 0; b < 256; ++b) column[b] = byLabel[fold[b]];
  shift = 1;
  while ((std::size_t{1} << shift) < 2 * representative.size()) ++shift;
  const std::int64_t n = m.size();
  longest.assign(n, 0);
  depth.assign(n, 0);
  for (std::int64_t s = 1; s < n; ++s) {
    if (!m.outputOf(s).empty()) longest[s] = m.outputOf(s).back();
    std::int64_t d = 0;
    for (std::int64_t t = s; t != 0 && m.checkData()[t] >= 0; t = m.checkData()[t]) ++d;
    depth[s] = d;
  }
  delta.assign(static_cast<std::size_t>(n) << shift, 0);
  for (std::int64_t s = 0; s < n; ++s) {
    if (s != 0 && m.checkData()[s] < 0) continue;  // a free cell is no state
    for (std::size_t k = 1; k < representative.size(); ++k) {
      std::int64_t t = m.next(s, representative[k]);
      auto entry = static_cast<std::uint32_t>((t << shift) | (longest[t] != 0 ? 1 : 0));
      delta[(s << shift) + 2 * k] = entry;
      delta[(s << shift) + 2 * k + 1] = entry;
    }
  }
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
  const std::uint8_t* const col = column.data();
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
