// Transport checks that need no server: what is refused before any connection, and what
// failed requests show.
#include "platform/kube/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/kube/testing.h"

namespace arkvale::kube {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

// Only http and https reach a server; the proxy may also speak SOCKS. Anything else fails
// in New, naming the scheme, before a connection is tried.
TEST(TransportTest, SchemesOfServerAndProxy) {
  struct Case {
    std::string host;
    std::string proxy;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"https://127.0.0.1:1", "", ""},
      {"http://127.0.0.1:1", "", ""},
      {"HTTPS://127.0.0.1:1", "", ""},
      {"file:///etc/passwd", "", "the server address \"file:///etc/passwd\" has the unsupported scheme \"file\""},
      {"ftp://127.0.0.1:1", "", "the server address \"ftp://127.0.0.1:1\" has the unsupported scheme \"ftp\""},
      {"dict://127.0.0.1:1", "", "has the unsupported scheme \"dict\"; only https and http are allowed"},
      {"gopher://127.0.0.1:1", "", "has the unsupported scheme \"gopher\""},
      {"ftp://admin:s3cret@127.0.0.1:1", "", "the server address \"ftp://***@127.0.0.1:1\" has the unsupported"},
      {"127.0.0.1:1", "", "the server address \"127.0.0.1:1\" has no scheme"},
      {"https://127.0.0.1:1", "http://127.0.0.1:3128", ""},
      {"https://127.0.0.1:1", "https://127.0.0.1:3128", ""},
      {"https://127.0.0.1:1", "socks4://127.0.0.1:1080", ""},
      {"https://127.0.0.1:1", "socks4a://127.0.0.1:1080", ""},
      {"https://127.0.0.1:1", "socks5://127.0.0.1:1080", ""},
      {"https://127.0.0.1:1", "socks5h://u:p@127.0.0.1:1080", ""},
      {"https://127.0.0.1:1", "ftp://127.0.0.1:21",
       "the proxy-url \"ftp://127.0.0.1:21\" has the unsupported scheme \"ftp\"; only http, https, socks4, socks4a, "
       "socks5 and socks5h are allowed"},
      {"https://127.0.0.1:1", "file:///tmp/x", "has the unsupported scheme \"file\""},
      {"https://127.0.0.1:1", "127.0.0.1:3128", "the proxy-url \"127.0.0.1:3128\" has no scheme"},
      {"https://127.0.0.1:1", "gopher://pu:s3cret@127.0.0.1:70",
       "the proxy-url \"gopher://***@127.0.0.1:70\" has the unsupported scheme \"gopher\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.proxy);
    RestConfig config;
    config.host = c.host;
    config.proxy_url = c.proxy;
    Result<std::shared_ptr<Transport>> transport = Transport::New(config);
    if (c.error.empty()) {
      EXPECT_TRUE(transport.ok()) << transport.status().message();
      continue;
    }
    ASSERT_FALSE(transport.ok());
    EXPECT_THAT(transport.status().message(), HasSubstr(c.error));
    EXPECT_THAT(transport.status().message(), Not(HasSubstr("s3cret")));
  }
}

// User information in the server address is never shown: errors carry https://***@host.
TEST(TransportTest, ErrorsHideTheUserInformationOfTheServerAddress) {
  struct Case {
    std::string host;
    std::string server_name;
    std::string proxy;
    std::string shown;
  };
  const Case cases[] = {
      {"https://admin:s3cret@127.0.0.1:1", "", "", "Get \"https://***@127.0.0.1:1/api\": "},
      {"https://s3cret@127.0.0.1:1/prefix", "", "", "Get \"https://***@127.0.0.1:1/prefix/api\": "},
      {"https://admin:s3cret@127.0.0.1:1", "api.internal", "", "Get \"https://***@api.internal:1/api\": "},
      {"https://admin:s3cret@127.0.0.1:1", "", "http://proxy-user:s3cret@127.0.0.1:1",
       "Get \"https://***@127.0.0.1:1/api\": cannot reach the proxy: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    RestConfig config;
    config.host = c.host;
    config.tls.server_name = c.server_name;
    config.proxy_url = c.proxy;
    Result<std::shared_ptr<Transport>> transport = Transport::New(config);
    ASSERT_TRUE(transport.ok()) << transport.status().message();
    Result<HttpResponse> response = (*transport)->Do({.path = "/api"});
    ASSERT_FALSE(response.ok());
    EXPECT_THAT(response.status().message(), HasSubstr(c.shown));
    EXPECT_THAT(response.status().message(), Not(HasSubstr("s3cret")));
    Result<std::unique_ptr<HttpStream>> stream = (*transport)->Open({.path = "/api"});
    ASSERT_FALSE(stream.ok());
    EXPECT_THAT(stream.status().message(), HasSubstr(c.shown));
    EXPECT_THAT(stream.status().message(), Not(HasSubstr("s3cret")));
  }
}

// A plain-HTTP server on loopback that answers every request with the start of a long body
// and then sends nothing more, as a server whose storage hangs mid-list would.
class StallingServer {
 public:
  StallingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StallingServer() {
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    std::vector<int> clients;
    while (!done_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      clients.push_back(c);
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      static constexpr char kHead[] =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{\"items\":[";
      (void)::send(c, kHead, sizeof kHead - 1, MSG_NOSIGNAL);
    }
    for (int c : clients) ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A streamed answer with a stall limit fails once no byte arrived for that long, instead of
// blocking its reader for ever.
TEST(TransportTest, StalledStreamFailsAtItsLimit) {
  StallingServer server;
  RestConfig config;
  config.host = server.url();
  Result<std::shared_ptr<Transport>> transport = Transport::New(config);
  ASSERT_TRUE(transport.ok()) << transport.status().message();
  Result<std::unique_ptr<HttpStream>> stream = (*transport)->Open({.path = "/api/v1/configmaps", .stall_seconds = 1});
  ASSERT_TRUE(stream.ok()) << stream.status().message();
  std::string body;
  Result<bool> more = true;
  auto start = std::chrono::steady_clock::now();
  while (more.ok() && *more && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    more = (*stream)->Read(&body);
  }
  ASSERT_FALSE(more.ok()) << "the stalled answer did not fail";
  EXPECT_THAT(body, HasSubstr("{\"items\":["));
}

// The certificate authority is a credential file like the others: read through the same
// bounds, its failures named.
TEST(TransportTest, UnreadableCertificateAuthority) {
  TempDir dir;
  std::string big = dir.Write("big.crt", std::string((1 << 20) + 1, 'c'));
  struct Case {
    std::string ca_file;
    std::string error;
  };
  for (const Case& c :
       {Case{dir.path(), "unable to read the certificate authority: read " + dir.path() + ": is a directory"},
        Case{big, "unable to read the certificate authority: read " + big +
                      ": larger than 1 MiB (the limit for a certificate authority)"}}) {
    RestConfig config;
    config.host = "https://127.0.0.1:1";
    config.tls.ca_file = c.ca_file;
    Result<std::shared_ptr<Transport>> transport = Transport::New(config);
    ASSERT_FALSE(transport.ok()) << c.ca_file;
    EXPECT_EQ(transport.status().message(), c.error);
  }
}

}  // namespace
}  // namespace arkvale::kube
