#pragma once
// The table of ingest URLs in tests/data/ingest_urls.tsv, which the program's URL parser and
// ./tools/run.sh's --ingest check are both tested on, so that the two cannot drift apart.

#include <string>
#include <vector>

namespace testing_support {

struct IngestUrlCase {
    std::string url;     // the bytes, escapes decoded
    std::string written; // as the file writes it (printable: for a test's trace)
    bool accepted = false;
    std::string note;
    // The password the URL carries, where it carries one (in its user part or its query): no log
    // line and no line of ./tools/run.sh shows it, whether the URL is taken or refused, nor any
    // piece of it between its "/", "?" and ":" that is three bytes or longer.
    std::string password;
};

// Where a refusal's text shows `c`'s password or a piece of it: the piece, or empty.
std::string shownPassword(const IngestUrlCase& c, const std::string& text);

struct IngestUrlTable {
    std::vector<IngestUrlCase> cases;
    // Each line that is not of the table's form (its number and why), so that a mistake in the
    // file fails the tests rather than dropping a case.
    std::string problems;
};

IngestUrlTable ingestUrlTable();

} // namespace testing_support
