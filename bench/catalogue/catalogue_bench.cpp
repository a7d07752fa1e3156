// Catalogue refresh and GetServers of 10,000 servers (2 KB documents each), side by side with a
// plain SQLite bulk insert and select of the same rows in one transaction. Each measurement runs
// in a child process of its own so that its peak memory is its own.
//
// Usage: catalogue_bench [servers] [repeats]

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalogue/database.h"
#include "provider/qcrypto.h"

namespace {

using namespace quillnet;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Also the modulus that spreads servers over operators, so each generated link names an operator
// that exists.
constexpr int kOperators = 20;

// Builds the same catalogue for the same count on each call, so the children measure equal input
// although each makes its own.
catalogue::rUpdtServerList makeCatalogue(int servers) {
  catalogue::rUpdtServerList list;
  for (int i = 0; i < kOperators; ++i) {
    list.Operators[fmt::format("op-{}", i)] = fmt::format("Operator {}", i);
    // Each operator gets two numbers of its own: operator 3 has AS64506,AS64507.
    list.ASNs[fmt::format("op-{}", i)] = fmt::format("AS{},AS{}", 64500 + 2 * i, 64501 + 2 * i);
  }
  for (int i = 0; i < servers; ++i) {
    std::string doc = fmt::format(
        R"({{"outbounds":[{{"type":"shadowsocks","tag":"s{}","server":"127.0.0.1","server_port":{},)"
        R"("method":"chacha20-ietf-poly1305","password":"{}"}}]}})",
        i, 20000 + i % 1000, std::string(1850, static_cast<char>('a' + i % 26)));
    // The text is just under 2,000 bytes at the default count, so this pads it. Spaces after the
    // closing brace keep it valid JSON.
    doc.resize(2048, ' ');
    // The offsets 0 and 7 never meet modulo 20, so a server has two different operators: server 15
    // gets op-15 and op-2.
    list.Servers.push_back({.ID = fmt::format("server-{:05}", i),
                            .Protocol = "shadowsocks",
                            .Photo = "de",
                            .Title = fmt::format("Server {}", i),
                            .Config = std::move(doc),
                            .Operators = {fmt::format("op-{}", i % kOperators),
                                          fmt::format("op-{}", (i + 7) % kOperators)}});
  }
  return list;
}

// The same rows written with plain SQLite: same tables (no audit columns), one transaction,
// documents stored as given.
void plainInsert(SQLite::Database& db, const catalogue::rUpdtServerList& list) {
  // Rolls back when destroyed before commit, so a failed insert leaves the previous rows in place.
  SQLite::Transaction tx(db);
  // Without this a second run would collide with the primary keys. The first timed run clears
  // empty tables; later ones also pay for deleting the previous run's rows.
  db.exec("DELETE FROM server_operator; DELETE FROM operators; DELETE FROM servers");
  SQLite::Statement op(db, "INSERT INTO operators (id, name) VALUES (?, ?)");
  for (const auto& [id, name] : list.Operators) {
    op.bind(1, id);
    op.bind(2, name);
    op.exec();
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    op.reset();
  }
  SQLite::Statement server(
      db, "INSERT INTO servers (id, title, photo, config, protocol) VALUES (?, ?, ?, ?, ?)");
  SQLite::Statement link(db, "INSERT OR IGNORE INTO server_operator VALUES (?, ?)");
  for (const auto& s : list.Servers) {
    server.bind(1, s.ID);
    server.bind(2, s.Title);
    server.bind(3, s.Photo);
    server.bind(4, s.Config);
    server.bind(5, s.Protocol);
    server.exec();
    server.reset();
    for (const auto& o : s.Operators) {
      link.bind(1, s.ID);
      link.bind(2, o);
      link.exec();
      link.reset();
    }
  }
  tx.commit();
}

// Reads the servers, then attaches operators from a second query through an in-memory index.
// Returns the row count, which the caller compares with the input.
size_t plainSelect(SQLite::Database& db) {
  struct Row {
    std::string id, title, photo, config, protocol;
    std::vector<std::string> operators;
  };
  std::vector<Row> rows;
  // Keeps both queries on one snapshot of the database. It ends without a commit, since nothing
  // was written.
  SQLite::Transaction tx(db);
  SQLite::Statement s(db, "SELECT id, title, photo, config, protocol FROM servers");
  std::unordered_map<std::string, size_t> index;
  while (s.executeStep()) {
    // Taken before the push, so the size is the position the new row is about to get: 0 for the
    // first.
    index[s.getColumn(0).getString()] = rows.size();
    rows.push_back({s.getColumn(0).getString(),
                    s.getColumn(1).getString(),
                    s.getColumn(2).getString(),
                    s.getColumn(3).getString(),
                    s.getColumn(4).getString(),
                    {}});
  }
  SQLite::Statement l(db,
                      "SELECT l.server_id, o.id, o.name FROM server_operator l JOIN operators o "
                      "ON o.id = l.operator_id");
  // Each link finds its server in the index, because plainInsert writes a server and its links in
  // the same transaction.
  while (l.executeStep())
    rows[index[l.getColumn(0).getString()]].operators.push_back(l.getColumn(1).getString());
  return rows.size();
}

void createPlainTables(SQLite::Database& db) {
  // Runs outside a transaction, since SQLite cannot switch to WAL inside one.
  db.exec("PRAGMA journal_mode=WAL");
  db.exec(
      "CREATE TABLE servers (id text PRIMARY KEY, title text, photo text, config text, "
      "protocol text)");
  db.exec("CREATE TABLE operators (id text PRIMARY KEY, name text)");
  db.exec(
      "CREATE TABLE server_operator (server_id text, operator_id text, "
      "PRIMARY KEY (server_id, operator_id))");
}

// What a child reports to the parent. It crosses the pipe as raw bytes, so it must stay free of
// pointers and of members such as std::string, which would refer to the child's memory.
struct Figure {
  double ms = 0;     // wall time
  double cpuMs = 0;  // process CPU time, less disturbed by other load on the machine
  // Covers the child's whole life, so building the input and the setup count too, not just the
  // timed phase.
  long peakKb = 0;
  double faults = 0;   // minor page faults per run (memory newly touched, or touched again after
                       // the allocator handed it back to the system)
  double firstMs = 0;  // the first run alone: a heap that no earlier run has shaped
  long firstFaults = 0;
};

// Sums the CPU time of all threads in the process. One second and 500,000,000 ns give 1500 ms.
double cpuNowMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Runs setup then `repeats` timed runs of phase in a child; returns the median time and the
// child's peak resident memory.
Figure measure(int servers, int repeats,
               const std::function<void(const fs::path&, catalogue::rUpdtServerList&)>& setup,
               const std::function<void()>& phase) {
  // Opened before the fork so that both processes hold it.
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    char tmpl[] = "/tmp/catalogue_bench_XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    // Lives until the child exits, which lets setup keep a pointer to it for the phase.
    auto list = makeCatalogue(servers);
    setup(dir, list);
    std::vector<double> times, cpu;
    rusage before{}, first{}, after{};
    // Taken after setup, so its page faults are left out of the counts.
    getrusage(RUSAGE_SELF, &before);
    for (int i = 0; i < repeats; ++i) {
      auto start = Clock::now();
      double cpuStart = cpuNowMs();
      phase();
      cpu.push_back(cpuNowMs() - cpuStart);
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (i == 0) getrusage(RUSAGE_SELF, &first);
    }
    // Must be read before the sort, which loses the order of the runs.
    double firstMs = times.front();
    std::sort(times.begin(), times.end());
    std::sort(cpu.begin(), cpu.end());
    getrusage(RUSAGE_SELF, &after);
    // The middle element after sorting: index 2 of 5 runs. An even count takes the upper of the
    // two middle values.
    Figure f{times[times.size() / 2],
             cpu[cpu.size() / 2],
             after.ru_maxrss,
             double(after.ru_minflt - before.ru_minflt) / repeats,
             firstMs,
             first.ru_minflt - before.ru_minflt};
    // The database may still be open here; Linux lets open files be unlinked.
    fs::remove_all(dir);
    if (write(fds[1], &f, sizeof f) != sizeof f) _exit(1);
    // Skips destructors and stdio buffers inherited from the parent, so no output is printed
    // twice.
    _exit(0);
  }
  // With the parent's write end closed, a child that dies early makes the read below return end of
  // file instead of blocking.
  close(fds[1]);
  Figure f;
  if (read(fds[0], &f, sizeof f) != sizeof f) std::exit(1);
  close(fds[0]);
  // Reaps the child. As the read and this wait both block, measurements follow one another and do
  // not compete.
  waitpid(pid, nullptr, 0);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int servers = argc > 1 ? std::atoi(argv[1]) : 10000;
  int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  // Made before any fork, so the children inherit the same codec.
  auto codec =
      provider::QCrypto::fromHex("000102030405060708090a0b0c0d0e0f", "a0a3a59b0b76bea19c347505")
          .value();

  // Children share these through fork: each sets them in its setup.
  std::unique_ptr<SQLite::Database> plain;
  std::unique_ptr<catalogue::Database> ours;
  catalogue::rUpdtServerList* input = nullptr;

  // Returns the setup for a child: fill is false for the write test and true for the read test. It
  // is captured by value because the parameter is gone by the time the setup runs.
  auto plainSetup = [&](bool fill) {
    return [&, fill](const fs::path& dir, catalogue::rUpdtServerList& list) {
      plain = std::make_unique<SQLite::Database>((dir / "plain.db").string(),
                                                 SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      createPlainTables(*plain);
      if (fill) plainInsert(*plain, list);
      // The phase takes no arguments, so this pointer is how it reaches the list.
      input = &list;
    };
  };
  auto ourSetup = [&](bool fill) {
    return [&, fill](const fs::path& dir, catalogue::rUpdtServerList& list) {
      ours = catalogue::Database::NewDatabase(codec, (dir / "qn.db").string()).value();
      // Exiting closes the pipe with nothing written; the parent then sees a short read and stops
      // the whole bench.
      if (fill && !ours->Update(list)) std::exit(1);
      input = &list;
    };
  };

  Figure plainWrite =
      measure(servers, repeats, plainSetup(false), [&] { plainInsert(*plain, *input); });
  Figure ourWrite = measure(servers, repeats, ourSetup(false), [&] {
    if (!ours->Update(*input)) std::exit(1);
  });
  Figure plainRead = measure(servers, repeats, plainSetup(true), [&] {
    if (plainSelect(*plain) != input->Servers.size()) std::exit(1);
  });
  Figure ourRead = measure(servers, repeats, ourSetup(true), [&] {
    auto got = ours->GetServers();
    // A wrong row count ends the run, so a time is reported only for complete reads.
    if (!got || got->size() != input->Servers.size()) std::exit(1);
  });

  // The share of GetServers that the sealed storage costs: opening every document alone.
  std::vector<std::string> sealedDocs;
  Figure openOnly = measure(
      servers, repeats,
      [&](const fs::path&, catalogue::rUpdtServerList& list) {
        // Sealing happens in setup, outside the timing; the phase only opens.
        for (const auto& s : list.Servers) sealedDocs.push_back(codec.Encrypt(s.Config).value());
      },
      [&] {
        // The way GetServers opens them: one keyed context for the whole read.
        provider::QCrypto::Opener opener(codec);
        for (const auto& sealed : sealedDocs) {
          if (!opener.Decrypt(sealed)) std::exit(1);
        }
      });

  fmt::print("catalogue: {} servers, 2 KB documents, median of {} runs\n", servers, repeats);
  fmt::print("{:<28} {:>10} {:>10} {:>14} {:>11} {:>11} {:>13}\n", "", "wall (ms)", "cpu (ms)",
             "peak RSS (MB)", "faults/run", "first (ms)", "first faults");
  auto row = [](const char* name, const Figure& f) {
    fmt::print("{:<28} {:>10.1f} {:>10.1f} {:>14.1f} {:>11.0f} {:>11.1f} {:>13}\n", name, f.ms,
               f.cpuMs, f.peakKb / 1024.0, f.faults, f.firstMs, f.firstFaults);
  };
  row("plain SQLite insert", plainWrite);
  row("Database::Update", ourWrite);
  row("plain SQLite select", plainRead);
  row("Database::GetServers", ourRead);
  row("  of which opening documents", openOnly);
  // Divides ours by plain, so a figure above 1 means Database costs more: 30 ms against 20 ms
  // prints 1.50x.
  auto ratio = [](const char* name, const Figure& ours, const Figure& plain) {
    fmt::print("{:<32} {:.2f}x wall, {:.2f}x cpu, {:.2f}x memory\n", name, ours.ms / plain.ms,
               ours.cpuMs / plain.cpuMs, double(ours.peakKb) / plain.peakKb);
  };
  ratio("ratio Update / plain insert:", ourWrite, plainWrite);
  ratio("ratio GetServers / plain select:", ourRead, plainRead);
  return 0;
}
