// qw-gen-export FANS [SEEN]: writes the generated export document of that size to standard output, rendered
// as data.export renders it (the history ends on 2026-05-20).
#include <cstdio>
#include <cstdlib>

#include "bench/generate.h"
#include "bench/stores.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: qw-gen-export FANS [SEEN]\n");
    return 2;
  }
  qw::bench::GenOptions o;
  o.fans = std::atoll(argv[1]);
  o.seen = argc == 3 ? std::atoll(argv[2]) : o.fans;
  o.today = qw::bench::bench_today();
  if (o.fans < 0 || o.seen < 0) {
    std::fprintf(stderr, "qw-gen-export: sizes must not be negative\n");
    return 2;
  }
  std::string text = qw::to_pretty_text(qw::bench::make_export_document(o));
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
