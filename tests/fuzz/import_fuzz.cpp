// The import of any document into a fresh store; a store error on the way must leave it whole.
#include <cstdlib>

#include "qw-core/import.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qw::core::Db db = qw::fuzz::fresh_store();
  (void)qw::core::import_document(db, qw::fuzz::as_text(data, size), 1767553200.0);
  // Whatever the document was, the import ended its transaction.
  if (db.in_transaction()) std::abort();
  return 0;
}
