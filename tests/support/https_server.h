// A loopback HTTPS server for the updater's tests, on Asio with OpenSSL and
// a certificate made when it starts (its PEM is the tests' CA file).
//
// Routes (the package is set_package's bytes):
//   /updates/latest.json  the manifest text
//   /archive              the package with its length
//   /no-length            the package without a length, then close
//   /wrong-length         a length of the package's + 10, and as many bytes
//   /cut                  the package's length, half of it, then close
//   /cut-no-length        half the package without a length, then close
//   /long-no-length       the package and 10 more bytes without a length
//   /500                  status 500
//   /redirect/N           N redirects (302) in a row, then /archive
//   /redirect-http        302 to the same server's /archive over http
//   /trickle              the package's length, then 1 byte each 200 ms
//   anything else         404
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace harbrine::testing {

class HttpsServer {
 public:
  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  uint16_t port() const;
  // "https://127.0.0.1:{port}{path}"
  std::string url(std::string_view path) const;
  // The PEM file of the server's self-signed certificate.
  const std::filesystem::path& ca_file() const;

  void set_manifest(std::string text);
  void set_package(std::string bytes);

  // Each request's head (request line and headers) as received, in order.
  std::vector<std::string> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace harbrine::testing
