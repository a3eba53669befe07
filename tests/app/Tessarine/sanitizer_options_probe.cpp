// A program built like the broadcaster in the sanitizer build (its sanitizer options linked in)
// that makes, on request, the faults those options must still stop: a delete through a pointer
// to a type of another size, and a leak, both in its own code.

#include <cstdio>
#include <cstring>

namespace {

struct Large {
    long values[8];
};
struct Small {
    long value;
};

// Not inlined, so the delete is called from this program's code as the faults of ours would be.
[[gnu::noinline]] void deleteAsSmall(void* object) { delete static_cast<Small*>(object); }

void* volatile kept = nullptr;

} // namespace

int main(int argc, char** argv)
{
    const char* fault = argc > 1 ? argv[1] : "";
    if (std::strcmp(fault, "mismatch") == 0) {
        deleteAsSmall(new Large{});
    } else if (std::strcmp(fault, "leak") == 0) {
        kept = new Large{};
        kept = nullptr;
    } else if (std::strcmp(fault, "none") == 0) {
        delete new Large{};
    } else {
        std::fprintf(stderr, "usage: %s mismatch|leak|none\n", argv[0]);
        return 2;
    }
    std::puts("ended");
    return 0;
}
