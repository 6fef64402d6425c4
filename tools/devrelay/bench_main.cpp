// devrelay_bench: downloads GET /bytes/N from a testorigin through a relay over K tunnels
// on one HTTP/2 connection and prints the throughput.
//   devrelay_bench --relay-port P --ca FILE --origin 127.0.0.1:O [--bytes N] [--tunnels K]
//                  [--token T] [--timeout SECS] [--no-alpn]
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tools/devrelay/h2_client.h"

namespace asio = boost::asio;

namespace {

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  devrelay::client::Options opts;
  std::string origin;
  uint64_t bytes = 100'000'000;
  int tunnels = 1;
  int limitSecs = 300;
  std::optional<std::string> token;
  for (int i = 1; i < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--no-alpn") {
      opts.offerAlpn = false;
      --i;
      continue;
    }
    if (i + 1 >= argc) {
      std::cerr << "option " << a << " needs a value\n";
      return 2;
    }
    std::string v = argv[i + 1];
    if (a == "--relay-port") opts.port = static_cast<uint16_t>(std::stoi(v));
    else if (a == "--relay-host") opts.host = v;
    else if (a == "--ca") opts.caFile = v;
    else if (a == "--origin") origin = v;
    else if (a == "--bytes") bytes = std::stoull(v);
    else if (a == "--tunnels") tunnels = std::stoi(v);
    else if (a == "--token") token = v;
    else if (a == "--timeout") limitSecs = std::stoi(v);
    else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }
  if (opts.port == 0 || origin.empty()) {
    std::cerr << "usage: devrelay_bench --relay-port P --ca FILE --origin HOST:PORT [--bytes N] [--tunnels K] [--token T] [--timeout SECS] [--no-alpn]\n";
    return 2;
  }
  asio::io_context ioc;
  int rc = 0;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto c = co_await devrelay::client::Client::connect(ioc.get_executor(), opts);
        std::optional<std::string> auth;
        if (token) auth = "PrivacyToken token=" + *token;
        std::string req = "GET /bytes/" + std::to_string(bytes) + " HTTP/1.1\r\nHost: " + origin +
                          "\r\nConnection: close\r\n\r\n";
        auto t0 = std::chrono::steady_clock::now();
        double cpu0 = cpuSeconds();
        std::vector<std::shared_ptr<devrelay::client::Stream>> streams;
        for (int i = 0; i < tunnels; ++i) {
          auto s = c->open(origin, auth);
          s->keepData = false;
          c->write(*s, req);
          streams.push_back(s);
        }
        try {
          co_await c->waitUntil(
              [&] {
                for (auto& s : streams)
                  if (!s->ended && !s->closed) return false;
                return true;
              },
              std::chrono::seconds(limitSecs));
        } catch (const std::exception& e) {
          std::fprintf(stderr, "devrelay_bench: %s\n", e.what());
        }
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        uint64_t total = 0;
        for (auto& s : streams) {
          total += s->received;
          if (s->status != 200 || s->received < bytes) {
            rc = 1;
            std::fprintf(stderr, "tunnel %d: status %d, %llu bytes, ended %d, closed %d, stream error %u\n", s->id,
                         s->status, static_cast<unsigned long long>(s->received), s->ended, s->closed, s->errorCode);
          }
        }
        std::printf("devrelay tunnels=%d bytes=%llu secs=%.3f MB/s=%.1f client_cpu_s=%.2f%s\n", tunnels,
                    static_cast<unsigned long long>(total), secs, total / secs / 1e6, cpuSeconds() - cpu0,
                    rc ? " INCOMPLETE" : "");
        c->close();
      },
      [&](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            std::cerr << "devrelay_bench: " << ex.what() << "\n";
            rc = 1;
          }
        }
      });
  ioc.run();
  return rc;
}
