// Audit log reader: verification, the chain's shape and the last hash.
#include "audit_log.h"
#include "fuzz_scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mireval;
    if (size > fuzz::MAX_FUZZ_INPUT) return 0;
    const std::string path = fuzz::scratch_file(data, size, "audit_log.jsonl");
    try {
        verify_audit_log(path);
        audit_chain_shape(path);
        _read_last_entry_hash(path);
    } catch (const std::exception&) {
    }
    return 0;
}
