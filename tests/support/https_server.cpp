/*
 * Serves canned HTTPS replies, some of them deliberately broken, to a client under test. The
 * constructor makes a key and a self-signed certificate, writes the certificate to a temporary
 * folder, listens on a loopback port and starts one thread that runs the io_context. On that
 * thread an accept loop spawns a coroutine per connection, which reads one request head, logs it
 * and picks the reply from the path. Test threads share the two bodies and the request log with it
 * under a mutex.
 */
#include "support/https_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace harbrine::testing {

namespace {

using asio::ip::tcp;
using Stream = asio::ssl::stream<tcp::socket>;

// Owns one OpenSSL object and frees it with the function given as template argument, also when
// make_certificate throws midway. A null result from the creating call throws here, so p can be
// used unchecked afterwards.
template <class T, void (*Free)(T*)>
struct Owned {
  T* p;
  explicit Owned(T* x) : p(x) {
    if (!p) throw std::runtime_error("openssl allocation failed");
  }
  ~Owned() { Free(p); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

// BIO_get_mem_data points into the BIO's own buffer, so the text is copied out before the BIO is
// freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// A P-256 key and a self-signed certificate for 127.0.0.1 and localhost.
void make_certificate(std::string& cert_pem, std::string& key_pem) {
  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  Owned<X509, X509_free> cert(X509_new());
  // Versions count from zero: 2 means X.509 v3, which the extensions below need.
  X509_set_version(cert.p, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.p), 1);
  // Starts an hour in the past and lasts 24 hours from now, so a small clock difference does not
  // make it "not yet valid".
  X509_gmtime_adj(X509_getm_notBefore(cert.p), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.p), 24 * 3600);
  X509_set_pubkey(cert.p, key.p);
  X509_NAME* name = X509_get_subject_name(cert.p);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equal to subject, and signing with the certificate's own key below, make it
  // self-signed; CA:TRUE lets a client take the same certificate as its trust root.
  X509_set_issuer_name(cert.p, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.p, cert.p, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            {NID_basic_constraints, "critical,CA:TRUE"}}) {
    // X509_add_ext stores a copy, so this one is still freed at the end of each round.
    Owned<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    X509_add_ext(cert.p, ext.p, -1);
  }
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it.
  if (X509_sign(cert.p, key.p, EVP_sha256()) == 0) throw std::runtime_error("X509_sign failed");
  Owned<BIO, BIO_free_all> cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cb.p, cert.p);
  PEM_write_bio_PrivateKey(kb.p, key.p, nullptr, nullptr, 0, nullptr, nullptr);
  cert_pem = bio_text(cb.p);
  key_pem = bio_text(kb.p);
}

std::string head(int status, std::string_view reason, std::string_view extra) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n" +
         std::string(extra) + "Connection: close\r\n\r\n";
}
std::string length_header(size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; }

}  // namespace

struct HttpsServer::Impl {
  // Its own folder (not TempDir): the benchmarks use the server too.
  std::filesystem::path dir;
  std::filesystem::path ca;
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  std::string manifest, package;
  std::vector<std::string> requests;

  // Copies both bodies under the lock, so a reply in progress keeps its bytes when a test sets new
  // ones, and no lock is held across a co_await.
  std::pair<std::string, std::string> bodies() {
    std::lock_guard lock(mutex);
    return {manifest, package};
  }

  // The viewed bytes must live until the co_await ends; a caller's temporary does, as it lasts to
  // the end of the full expression.
  asio::awaitable<void> write(Stream& s, std::string_view bytes) {
    constexpr size_t kChunk = 256 * 1024;
    for (size_t at = 0; at < bytes.size(); at += kChunk)
      co_await asio::async_write(s, asio::buffer(bytes.substr(at, kChunk)), asio::use_awaitable);
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    Stream s(std::move(socket), tls);
    try {
      co_await s.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      asio::streambuf in;
      size_t n = co_await asio::async_read_until(s, in, "\r\n\r\n", asio::use_awaitable);
      // The read may fetch bytes beyond the blank line; n ends just after it, so only the head is
      // kept.
      std::string request(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
      {
        std::lock_guard lock(mutex);
        // Logged before the reply is sent, so a client that has its response finds its request in
        // requests().
        requests.push_back(request);
      }
      const size_t sp = request.find(' ');
      // For "GET /archive HTTP/1.1" sp is 3 and the next space is at 12, so substr(4, 8) gives
      // "/archive".
      const std::string path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
      auto [manifest_text, pkg] = bodies();
      const std::string half = pkg.substr(0, pkg.size() / 2);
      if (path == "/updates/latest.json") {
        co_await write(s, head(200, "OK", length_header(manifest_text.size())) + manifest_text);
      } else if (path == "/archive") {
        co_await write(s, head(200, "OK", length_header(pkg.size())));
        co_await write(s, pkg);
      } else if (path == "/no-length") {
        co_await write(s, head(200, "OK", ""));
        co_await write(s, pkg);
      } else if (path == "/wrong-length") {
        co_await write(s, head(200, "OK", length_header(pkg.size() + 10)));
        co_await write(s, pkg + std::string(10, 'x'));
      } else if (path == "/cut") {
        co_await write(s, head(200, "OK", length_header(pkg.size())) + half);
      } else if (path == "/cut-no-length") {
        co_await write(s, head(200, "OK", "") + half);
      } else if (path == "/long-no-length") {
        co_await write(s, head(200, "OK", ""));
        co_await write(s, pkg + std::string(10, 'x'));
      } else if (path == "/500") {
        co_await write(s, head(500, "Internal Server Error", length_header(5)) + "oops\n");
      } else if (path.rfind("/redirect/", 0) == 0) {
        const int hops = std::stoi(path.substr(10));
        // /redirect/3 leads to /redirect/2, then /redirect/1, then /archive: three 302 replies in
        // all.
        const std::string to = hops > 1 ? "/redirect/" + std::to_string(hops - 1) : "/archive";
        co_await write(s, head(302, "Found", "Location: " + to + "\r\n" + length_header(0)));
      } else if (path == "/redirect-http") {
        const std::string to =
            "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/archive";
        co_await write(s, head(302, "Found", "Location: " + to + "\r\n" + length_header(0)));
      } else if (path == "/trickle") {
        co_await write(s, head(200, "OK", length_header(pkg.size())));
        asio::steady_timer timer(s.get_executor());
        for (char c : pkg) {
          co_await write(s, std::string_view(&c, 1));
          timer.expires_after(std::chrono::milliseconds(200));
          co_await timer.async_wait(asio::use_awaitable);
        }
      } else {
        co_await write(s, head(404, "Not Found", length_header(0)));
      }
      // Closing without close_notify: a cut body is a cut body.
      std::error_code ignored;
      s.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    } catch (const std::exception&) {
      // The client went away (a refused certificate, an aborted download).
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      // Detached, so a slow reply such as /trickle does not keep the next connection waiting.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

HttpsServer::HttpsServer() : impl_(std::make_unique<Impl>()) {
  std::string cert, key;
  make_certificate(cert, key);
  std::string pattern = (std::filesystem::temp_directory_path() / "https-server.XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  impl_->dir = pattern;
  impl_->ca = impl_->dir / "ca.pem";
  std::ofstream(impl_->ca) << cert;
  impl_->tls.use_certificate_chain(asio::buffer(cert));
  impl_->tls.use_private_key(asio::buffer(key), asio::ssl::context::pem);
  // Port 0 lets the kernel choose a free one, which port() reads back.
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  // Queued before run() starts, since run() returns at once when the io_context has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] {
    try {
      impl_->io.run();
    } catch (const std::exception&) {
    }
  });
}

HttpsServer::~HttpsServer() {
  // The pending accept keeps run() busy, so stop() is what makes it return; the join must come
  // before impl_ is destroyed, as the thread uses it.
  impl_->io.stop();
  impl_->thread.join();
  std::error_code ignored;
  std::filesystem::remove_all(impl_->dir, ignored);
}

uint16_t HttpsServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string HttpsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

const std::filesystem::path& HttpsServer::ca_file() const { return impl_->ca; }

void HttpsServer::set_manifest(std::string text) {
  std::lock_guard lock(impl_->mutex);
  impl_->manifest = std::move(text);
}

void HttpsServer::set_package(std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->package = std::move(bytes);
}

std::vector<std::string> HttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace harbrine::testing
