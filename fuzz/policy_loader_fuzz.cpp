// Policy loader: the file read, written back as text and read again.
#include "fuzz_scratch.h"
#include "policy_loader.h"

// Loads the input as a policy, dumps it and loads the dump from a second file. One try block
// covers the round trip, so an input refused at first never reaches the dump.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mireval;
    if (size > fuzz::MAX_FUZZ_INPUT) return 0;
    const std::string path = fuzz::scratch_file(data, size, "policy.yaml");
    try {
        const Policy policy = load_policy(path);
        const std::string text = dump_policy_text(policy);
        fuzz::scratch_file(reinterpret_cast<const uint8_t*>(text.data()), text.size(), "policy_again.yaml");
        load_policy((fuzz::scratch_dir() / "policy_again.yaml").string());
    } catch (const std::exception&) {
    }
    return 0;
}
