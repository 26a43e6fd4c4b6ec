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
    ",x-auth-user,X-User-Profile,X User Profile,X_User_Profile,ticket"
    ;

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
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7) || (r >= 0x391 && r <= 0x3AB && r != 0x3A2) ||
      (r >= 0x410 && r <= 0x42F)) {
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
  for (int b = 0; b < 256; ++b) {
    fold[b] = static_cast<unsigned char>(!CaseSensitive && b >= 'A' && b <= 'Z' ? b + 32 : b);
    isInjectionSymbol[b] = injectionSymbolsSet->Contains(static_cast<unsigned char>(b));
  }
  auto derive = [](const Matcher& m, std::vector<std::int64_t>& longest, automaton& a) {
    longest.assign(m.size(), 0);
    for (std::int64_t s = 0; s < m.size(); ++s) {
      if (!m.outputOf(s).empty()) longest[s] = m.outputOf(s).back();
    }
    a = automaton{m.baseData(), m.checkData(), m.failData(), static_cast<std::uint64_t>(m.size()), longest.data()};
  };
  derive(*matcher, sensitiveLongest, sensitive);
  derive(*whiteMatcher, whiteLongest, white);
  initialized.store(true, std::memory_order_release);
}

void Desensitizer::ensureInitialized() const {
  if (!initialized.load(std::memory_order_acquire)) {
    // Every Desensitizer is created non-const by DefaultDesensitizer.
    const_cast<Desensitizer*>(this)->Initialize();
  }
}

inline std::int64_t Desensitizer::automaton::step(std::int64_t s, unsigned char c) const {
  for (;;) {
    std::int64_t t = base[s] + c;
    if (static_cast<std::uint64_t>(t - 1) < cells - 1 && check[t] == s) return t;
    if (s == 0) return 0;
    s = fail[s];
  }
}

template <bool kWhite>
std::int64_t Desensitizer::replace(char* buffer, std::int64_t n, std::int64_t p, std::int64_t s,
                                   std::int64_t w) const {
  if (isInjectionSymbol[static_cast<unsigned char>(buffer[p - 1])]) {
    buffer[p - 1] = InjectionReplacement;
    return p;
  }
  // Any length from n on masks to the end alike; clamping keeps the sums from overflowing.
  const std::int64_t length = std::min(ReplaceLength, n);
  std::int64_t result = p + length;
  // Look ahead for a keyword or white-listed word that begins before `result`. A word
  // ending at j begins at j - reach + 1 or later, so the walk ends once that reaches result.
  const std::int64_t window = std::min(n, p + length + maxWordLength);
  const std::int64_t reach = std::max<std::int64_t>(maxWordLength, 1);
  for (std::int64_t j = p; j < window && j - reach + 1 < result; ++j) {
    const auto raw = static_cast<unsigned char>(buffer[j]);
    const unsigned char c = fold[raw];
    s = sensitive.step(s, c);
    if (sensitive.longest[s] != 0 && !isInjectionSymbol[raw]) result = std::min(result, j - sensitive.longest[s] + 1);
    if constexpr (kWhite) {
      w = white.step(w, c);
      if (white.longest[w] != 0) result = std::min(result, j - white.longest[w] + 1);
    }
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

template <bool kWhite>
void Desensitizer::scan(char* buffer, std::int64_t n) const {
  const std::int64_t limit = LogMaxLength > 0 && LogMaxLength < n ? LogMaxLength : n;
  std::int64_t s = 0;
  std::int64_t w = 0;
  std::int64_t i = 0;
  while (i < limit) {
    const unsigned char c = fold[static_cast<unsigned char>(buffer[i])];
    s = sensitive.step(s, c);
    if constexpr (kWhite) w = white.step(w, c);
    ++i;
    if (sensitive.longest[s] == 0) continue;
    if constexpr (kWhite) {
      if (white.longest[w] != 0) continue;
    }
    i = replace<kWhite>(buffer, n, i, s, w);
  }
}

void Desensitizer::findAllAndReplace(char* buffer, std::int64_t n) const {
  if (n == 0) return;
  ensureInitialized();
  if (!IgnoreTag.empty() && std::string_view(buffer, n).starts_with(IgnoreTag)) return;
  // An empty white list never matches; its automaton step is then skipped.
  if (white.cells > 1) {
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
