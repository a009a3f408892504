// Invoice load against a running service, and the storage floor under it.
//
//   invoice_load --mizo=PATH [--clients=N] [--invoices=M]
//       starts `PATH serve --fake-card` in a temporary home and data
//       directory on a free loopback port, and stops it at the end;
//   invoice_load --addr=HOST:PORT --data-dir=DIR [--clients=N] [--invoices=M]
//       uses a service that is already running on DIR.
//
// After the PIN, two loads, each invoice posted after the previous answer
// on a kept-alive connection: one client posts N·M invoices (its latency is
// the cost of one invoice), then N clients (default 8) post M invoices each
// (default 50; the wall time per invoice is the service time, since the
// card signs one invoice at a time). The floor is measured along the
// one-client load, one round after each answer so that both see the same
// load of the machine: the WriteAtomic calls one invoice makes (the sign
// intent three times, the audit package, the last-invoice record), of the
// same sizes, in a scratch folder of the same data directory. The last
// lines are the figures, the ratios to the floor of this run, the service's
// peak resident size (VmHWM, when this program started it), and
//   overhead_ratio=<one-client p50 latency / p50 write floor of one invoice>
// Google Benchmark flags (--benchmark_format=json, ...) are accepted too.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/errors.h"
#include "internal/base/time.h"
#include "internal/fiscalization/completed.h"
#include "internal/fiscalization/intent.h"
#include "internal/fiscalization/request.h"
#include "internal/storage/atomic.h"
#include "testing/http_client.h"
#include "testing/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  std::string mizo;
  std::string addr;
  std::string data_dir;
  int clients = 8;
  int invoices = 50;
};

constexpr std::string_view kUsage =
    "usage: invoice_load (--mizo=PATH | --addr=HOST:PORT --data-dir=DIR) [--clients=N] [--invoices=M]\n";

std::optional<Options> ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view flag) -> std::optional<std::string> {
      if (a.starts_with(flag) && a.size() > flag.size() && a[flag.size()] == '=') {
        return std::string(a.substr(flag.size() + 1));
      }
      return std::nullopt;
    };
    if (auto v = value("--mizo")) o.mizo = *v;
    else if (auto v = value("--addr")) o.addr = *v;
    else if (auto v = value("--data-dir")) o.data_dir = *v;
    else if (auto v = value("--clients")) o.clients = std::atoi(v->c_str());
    else if (auto v = value("--invoices")) o.invoices = std::atoi(v->c_str());
    else return std::nullopt;
  }
  if (o.clients < 1 || o.invoices < 1) return std::nullopt;
  if (o.mizo.empty() == (o.addr.empty() || o.data_dir.empty())) return std::nullopt;
  return o;
}

std::string Invoice(std::string_view name) {
  return fmt::format(
      R"({{"dateAndTimeOfIssue":"2024-05-01T10:00:00+02:00","invoiceType":0,"transactionType":0,)"
      R"("payment":[{{"amount":125.5,"paymentType":1}}],)"
      R"("items":[{{"name":"{}","quantity":1,"labels":["{}"],"unitPrice":125.5,"totalAmount":125.5}}]}})",
      name, "\xD0\x82");
}

// Nearest rank.
double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A kept-alive connection to the service; dialled again after the server
// closed it.
class Client {
 public:
  explicit Client(std::string addr) : addr_(std::move(addr)) {}
  mizo::base::Result<mizo::testing::ClientResponse> Post(std::string_view target, std::string_view extra_headers,
                                              std::string_view body) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!conn_) {
        auto c = mizo::testing::TestConn::Dial(addr_);
        if (!c) return std::unexpected(c.error());
        conn_.emplace(std::move(*c));
      }
      std::string req = fmt::format(
          "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n{}Content-Length: {}\r\n\r\n",
          target, extra_headers, body.size());
      req.append(body);
      if (auto sent = conn_->Send(req); !sent) {
        conn_.reset();
        continue;
      }
      auto r = conn_->Read(false, 60s);
      if (!r) {
        conn_.reset();
        if (attempt == 0) continue;
        return r;
      }
      if (r->Headers.Get("Connection") == "close") conn_.reset();
      return r;
    }
    return std::unexpected(mizo::base::New("connection lost"));
  }

 private:
  std::string addr_;
  std::optional<mizo::testing::TestConn> conn_;
};

// The running service under test, started here or given.
struct Target {
  std::string addr;
  fs::path data;
  fs::path scratch;  // removed at the end when the service was started here
  std::unique_ptr<mizo::testing::Child> child;
};

std::optional<Target> StartService(const std::string& mizo) {
  Target t;
  std::string tmpl = (fs::temp_directory_path() / "mizo-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return std::nullopt;
  t.scratch = tmpl;
  for (const char* d : {"home", "tmp", "data"}) fs::create_directories(t.scratch / d);
  std::ofstream(t.scratch / "config.json") << "{}";
  t.data = t.scratch / "data";
  for (int attempt = 0; attempt < 3; ++attempt) {
    t.addr = "127.0.0.1:" + std::to_string(mizo::testing::FreePort());
    t.child = std::make_unique<mizo::testing::Child>(
        std::vector<std::string>{mizo, "serve", "--fake-card"},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"},
                                           {"HOME", (t.scratch / "home").string()},
                                           {"TMPDIR", (t.scratch / "tmp").string()},
                                           {"MIZO_CONFIG", (t.scratch / "config.json").string()},
                                           {"MIZO_DATA_DIR", t.data.string()},
                                           {"MIZO_BIND", t.addr}});
    const auto until = Clock::now() + 30s;
    while (Clock::now() < until && t.child->Running()) {
      auto r = mizo::testing::Fetch(t.addr, "GET", "/health");
      if (r && r->Status == 200) return t;
      std::this_thread::sleep_for(50ms);
    }
    std::fprintf(stderr, "invoice_load: the service did not come up:\n%s", t.child->Err().c_str());
    t.child.reset();
  }
  fs::remove_all(t.scratch);
  return std::nullopt;
}

// What the load phase measured.
struct LoadResult {
  std::vector<double> latencies_ms;  // answered invoices
  int errors = 0;
  double seconds = 0;
};

// between, when given, runs after each answer of a load of one client,
// outside the time measured.
LoadResult RunLoad(const Target& t, int client_count, int invoices, std::string_view tag,
                   const std::function<void()>& between) {
  LoadResult out;
  std::mutex mu;
  std::atomic<int> errors{0};
  std::vector<std::thread> clients;
  Clock::duration outside{};  // in between, written by the only client
  const auto start = Clock::now();
  for (int c = 0; c < client_count; ++c) {
    clients.emplace_back([&, c] {
      Client client(t.addr);
      std::vector<double> mine;
      for (int i = 0; i < invoices; ++i) {
        const auto t0 = Clock::now();
        auto r = client.Post("/api/v3/invoices", fmt::format("RequestId: b{}{}-{}-{}\r\n", tag, ::getpid(), c, i),
                             Invoice(fmt::format("Artikal {}", i)));
        const auto t1 = Clock::now();
        if (r && r->Status == 200) {
          mine.push_back(Ms(t1 - t0));
        } else {
          ++errors;
        }
        if (between && client_count == 1) {
          const auto b0 = Clock::now();
          between();
          outside += Clock::now() - b0;
        }
      }
      std::lock_guard lk(mu);
      out.latencies_ms.insert(out.latencies_ms.end(), mine.begin(), mine.end());
    });
  }
  for (auto& th : clients) th.join();
  out.seconds = std::chrono::duration<double>(Clock::now() - start - outside).count();
  out.errors = errors.load();
  return out;
}

// The sizes of the files one invoice writes: its sign intent in each of the
// three states it is saved in, its audit package and the last-invoice
// record. The last two are read from what the load left in the data
// directory; the intents are encoded as the pipeline encodes them.
struct WriteSizes {
  std::vector<std::size_t> in_order;  // in the pipeline's order
};

std::size_t AverageSize(const fs::path& dir, std::string_view suffix) {
  std::size_t total = 0, n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file() && it->path().string().ends_with(suffix)) {
      total += it->file_size();
      ++n;
    }
  }
  return n ? total / n : 0;
}

mizo::base::Result<WriteSizes> MeasureSizes(const fs::path& data) {
  namespace fz = mizo::fiscalization;
  fz::Request req = MIZO_TRY(fz::DecodeRequest(Invoice("Artikal 10")));
  req.ID = "b12345-1-10";
  fz::Intent intent;
  intent.UID = "TEST0001";
  intent.SessionID = 1;
  intent.RequestID = req.ID;
  intent.RequestHash = MIZO_TRY(fz::CanonicalDigest(req));
  intent.Timestamp = mizo::base::NowUTC();
  intent.SDCTime = intent.Timestamp;
  intent.PreSignTotalCounter = 400;
  intent.Request = MIZO_TRY(fz::EncodeRequest(req));
  intent.State = std::string(fz::IntentSignStarted);
  const std::size_t started = MIZO_TRY(fz::EncodeIntent(intent)).size();
  mizo::secureelement::SignInvoiceResult result;
  result.TotalCounter = 401;
  result.TransactionCounter = 401;
  result.EncryptedInternalData.assign(512, 0xA5);
  result.Signature.assign(256, 0x5A);
  result.InternalDataLength = 512;
  intent.captureResult(result);
  const std::size_t captured = MIZO_TRY(fz::EncodeIntent(intent)).size();
  intent.State = std::string(fz::IntentAuditPersisted);
  const std::size_t persisted = MIZO_TRY(fz::EncodeIntent(intent)).size();
  const std::size_t package = AverageSize(data / "audits", ".json");
  const std::size_t last_invoice = AverageSize(data / "state", "last-invoice.json");
  if (package == 0 || last_invoice == 0) return std::unexpected(mizo::base::New("no invoice was stored"));
  return WriteSizes{{started, captured, package, persisted, last_invoice}};
}

// One invoice's writes, timed; the intent is removed afterwards, untimed,
// so that every round creates it anew as the pipeline does.
double FloorRound(const fs::path& dir, const WriteSizes& sizes, int round) {
  const std::string intent = (dir / "intents" / "TEST0001.json").string();
  const std::string package = (dir / "audits" / fmt::format("TEST0001-TEST0001-{}.json", round)).string();
  const std::string last = (dir / "state" / "last-invoice.json").string();
  const std::string* targets[] = {&intent, &intent, &package, &intent, &last};
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < sizes.in_order.size(); ++i) {
    const std::string content(sizes.in_order[i], 'x');
    if (auto w = mizo::storage::WriteAtomic(*targets[i], content, 0600); !w) {
      std::fprintf(stderr, "invoice_load: floor write: %s\n", w.error().Message().c_str());
    }
  }
  const double ms = Ms(Clock::now() - t0);
  ::unlink(intent.c_str());
  return ms;
}

// The peak resident size of a process in kB (VmHWM), 0 when unknown.
long PeakRSSKB(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  const std::optional<Options> opts = ParseArgs(argc, argv);
  if (!opts) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }

  std::optional<Target> target;
  if (!opts->mizo.empty()) {
    target = StartService(opts->mizo);
    if (!target) return 1;
  } else {
    target = Target{opts->addr, opts->data_dir, {}, nullptr};
  }
  auto stop = [&] {
    if (target->child) {
      target->child->Signal(SIGTERM);
      if (target->child->Wait(60s) != 0) std::fprintf(stderr, "invoice_load: the service did not end cleanly\n");
    }
    if (!target->scratch.empty()) fs::remove_all(target->scratch);
  };

  auto pin = mizo::testing::Fetch(target->addr, "POST", "/api/v3/pin", {}, R"({"PIN":"8067"})");
  auto warm = mizo::testing::Fetch(target->addr, "POST", "/api/v3/invoices", {}, Invoice("warm-up"));
  if (!pin || pin->Status != 200 || !warm || warm->Status != 200) {
    std::fprintf(stderr, "invoice_load: the service does not sign (PIN %d, invoice %d)\n", pin ? pin->Status : 0,
                 warm ? warm->Status : 0);
    stop();
    return 1;
  }

  LoadResult single, load;
  std::vector<double> floor_ms;
  const int single_invoices = opts->clients * opts->invoices;
  const fs::path floor_dir = target->data / fmt::format("bench-floor-{}", ::getpid());

  auto sizes = MeasureSizes(target->data);
  if (!sizes) {
    std::fprintf(stderr, "invoice_load: %s\n", sizes.error().Message().c_str());
    stop();
    return 1;
  }
  int round = 0;
  const std::function<void()> floor_round = [&] { floor_ms.push_back(FloorRound(floor_dir, *sizes, ++round)); };

  auto register_load = [&](LoadResult* into, int client_count, int invoices, std::string tag,
                           const std::function<void()>* between) {
    benchmark::RegisterBenchmark(fmt::format("invoice_load/clients:{}/invoices:{}", client_count, invoices).c_str(),
                                 [=, &target, &floor_ms](benchmark::State& state) {
                                   for (auto _ : state) {
                                     *into = RunLoad(*target, client_count, invoices, tag,
                                                     between ? *between : std::function<void()>());
                                     state.SetIterationTime(into->seconds);
                                   }
                                   const double n = static_cast<double>(into->latencies_ms.size());
                                   state.counters["invoices_per_s"] = into->seconds > 0 ? n / into->seconds : 0;
                                   state.counters["p50_ms"] = Percentile(into->latencies_ms, 0.50);
                                   state.counters["p99_ms"] = Percentile(into->latencies_ms, 0.99);
                                   state.counters["errors"] = into->errors;
                                   if (between) state.counters["floor_p50_ms"] = Percentile(floor_ms, 0.50);
                                 })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  register_load(&single, 1, single_invoices, "s", &floor_round);
  register_load(&load, opts->clients, opts->invoices, "m", nullptr);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(floor_dir);
  const long peak_rss_kb = target->child ? PeakRSSKB(target->child->pid()) : 0;
  stop();

  const double p50 = Percentile(single.latencies_ms, 0.50);
  const double p99 = Percentile(single.latencies_ms, 0.99);
  const std::size_t answered = load.latencies_ms.size();
  const double service_ms = answered > 0 ? load.seconds * 1000 / static_cast<double>(answered) : 0.0;
  const double floor_p50 = Percentile(floor_ms, 0.50);
  std::printf("one_client invoices=%zu errors=%d latency_ms p50=%.3f p90=%.3f p99=%.3f max=%.3f\n",
              single.latencies_ms.size(), single.errors, p50, Percentile(single.latencies_ms, 0.90), p99,
              Percentile(single.latencies_ms, 1.0));
  std::printf("clients=%d invoices=%zu errors=%d seconds=%.3f invoices_per_s=%.1f service_ms=%.3f latency_ms p50=%.3f "
              "p99=%.3f\n",
              opts->clients, answered, load.errors, load.seconds, Ratio(static_cast<double>(answered), load.seconds),
              service_ms, Percentile(load.latencies_ms, 0.50), Percentile(load.latencies_ms, 0.99));
  std::printf("write_floor_ms per_invoice_p50=%.3f rounds=%zu\n", floor_p50, floor_ms.size());
  if (peak_rss_kb > 0) {
    std::printf("service_peak_rss_kb=%ld\n", peak_rss_kb);
  } else {
    std::printf("service_peak_rss_kb=unknown\n");
  }
  std::printf("ratio_to_floor p50=%.2f p99=%.2f service=%.2f p99_to_p50=%.2f\n", Ratio(p50, floor_p50),
              Ratio(p99, floor_p50), Ratio(service_ms, floor_p50), Ratio(p99, p50));
  std::printf("overhead_ratio=%.2f\n", Ratio(p50, floor_p50));
  std::fflush(stdout);
  const bool failed = single.errors > 0 || load.errors > 0;
  return single.latencies_ms.empty() || load.latencies_ms.empty() || floor_ms.empty() || failed ? 1 : 0;
}
