// The run as JSON, for scripts and for people: numbers that are addresses
// or register values are hex strings, counts are plain numbers.
#include "board_sim.h"

#include <cstdio>
#include <sstream>

namespace board {
namespace {

// The quotes are part of the result, so it goes into the JSON as a complete value: 26 becomes
// "0x0000001a".
std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "\"0x%08x\"", v);
    return buf;
}

std::string json_string(std::string_view s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// Writes one member whose value is an array. `each` must return finished JSON text, because
// nothing is quoted or escaped here, and neither is `name`. An empty vector gives [] on the same
// line. `last` drops the comma after the member, which JSON does not allow before the closing
// brace.
template <class T, class F>
void list(std::ostringstream& o, const char* name, const std::vector<T>& items, F each, bool last = false)
{
    o << "  \"" << name << "\": [";
    for (size_t i = 0; i < items.size(); ++i)
        o << (i ? ",\n    " : "\n    ") << each(items[i]);
    o << (items.empty() ? "]" : "\n  ]") << (last ? "\n" : ",\n");
}

} // namespace

// Builds the object by hand in a fixed order. Each member writes its own trailing comma, so an
// optional one can be left out without upsetting its neighbours, as long as a member that is
// always written comes last.
std::string report_json(const result& r)
{
    std::ostringstream o;
    o << "{\n";
    o << "  \"outcome\": " << json_string(to_string(r.outcome)) << ",\n";
    o << "  \"pc\": " << hex(r.pc) << ",\n";
    o << "  \"why\": " << json_string(r.why) << ",\n";
    o << "  \"instructions\": " << r.instructions << ",\n";
    o << "  \"registers\": {";
    // Four registers to a row: a line break comes before i = 0, 4, 8 and so on, and a comma before
    // each but the first.
    for (unsigned i = 0; i < 32; ++i)
        o << (i ? ", " : "") << (i % 4 ? "" : "\n    ") << json_string(register_name(i)) << ": " << hex(r.gpr[i]);
    o << ",\n    \"hi\": " << hex(r.hi) << ", \"lo\": " << hex(r.lo) << ", \"pc\": " << hex(r.pc) << "\n  },\n";
    o << "  \"cp0\": {\"status\": " << hex(r.cp0.status) << ", \"cause\": " << hex(r.cp0.cause)
      << ", \"config\": " << hex(r.cp0.config) << ", \"count\": " << hex(r.cp0.count)
      << ", \"compare\": " << hex(r.cp0.compare) << ", \"watchlo\": " << hex(r.cp0.watchlo)
      << ", \"watchhi\": " << hex(r.cp0.watchhi) << "},\n";
    o << "  \"kernel_entry_seen\": " << (r.kernel_entry_seen ? "true" : "false") << ",\n";
    if (r.kernel_entry_instructions)
        o << "  \"kernel_entry_instructions\": " << *r.kernel_entry_instructions << ",\n";
    o << "  \"line\": " << json_string(r.line) << ",\n";
    list(o, "uart_words", r.uart_words, [](uint32_t w) { return hex(w); });
    // Each event is an object with a single key, which tells the kind; whatever is not an lsr_read
    // is written as thr_write.
    list(o, "uart_log", r.uart_log, [](const uart_event& e) {
        return std::string(e.what == uart_event::kind::lsr_read ? "{\"lsr_read\": " : "{\"thr_write\": ") +
               hex(e.value) + "}";
    });
    list(o, "cache_trace", r.cache_trace, [](const cache_record& c) {
        // Formatted here because hex() pads to eight digits, while an op is shown with two.
        char buf[16];
        std::snprintf(buf, sizeof buf, "\"0x%02x\"", c.op);
        return std::string("{\"op\": ") + buf + ", \"address\": " + hex(c.address) + ", \"pc\": " + hex(c.pc) +
               ", \"ordinal\": " + std::to_string(c.ordinal) + "}";
    });
    list(o, "mtc0_trace", r.mtc0_trace, [](const mtc0_record& m) {
        return "{\"reg\": " + std::to_string(m.reg) + ", \"sel\": " + std::to_string(m.sel) +
               ", \"value\": " + hex(m.value) + ", \"pc\": " + hex(m.pc) +
               ", \"ordinal\": " + std::to_string(m.ordinal) + "}";
    });
    list(o, "barrier_trace", r.barrier_trace, [](const barrier_record& b) {
        return "{\"barrier\": " + json_string(to_string(b.what)) + ", \"pc\": " + hex(b.pc) +
               ", \"ordinal\": " + std::to_string(b.ordinal) + "}";
    });
    // An absent value is written as null, so this key is always there; the optional kernel members
    // are omitted instead.
    o << "  \"lowest_sp\": " << (r.lowest_sp ? hex(*r.lowest_sp) : "null") << ",\n";
    list(o, "findings", r.findings, [](const finding& f) {
        return "{\"address\": " + hex(f.address) + ", \"size\": " + std::to_string(f.size) +
               ", \"value\": " + hex(f.value) + ", \"pc\": " + hex(f.pc) + "}";
    });
    o << "  \"findings_dropped\": " << r.findings_dropped << ",\n";
    list(o, "misaligned_calls", r.misaligned_calls, [](const misaligned_call& c) {
        return "{\"pc\": " + hex(c.pc) + ", \"sp\": " + hex(c.sp) + "}";
    });
    if (r.kernel_size)
        o << "  \"kernel_size\": " << *r.kernel_size << ",\n";
    if (r.kernel_args)
        o << "  \"kernel_args\": [" << hex((*r.kernel_args)[0]) << ", " << hex((*r.kernel_args)[1]) << ", "
          << hex((*r.kernel_args)[2]) << ", " << hex((*r.kernel_args)[3]) << "],\n";
    if (r.kernel_mismatch) {
        // Either side may have no byte at the offset, which is written as null. Bytes are decimal
        // numbers here, not hex strings: 0x1f appears as 31.
        auto byte = [](std::optional<uint8_t> b) { return b ? std::to_string(*b) : std::string("null"); };
        o << "  \"kernel_mismatch\": {\"offset\": " << r.kernel_mismatch->offset
          << ", \"expected\": " << byte(r.kernel_mismatch->expected)
          << ", \"actual\": " << byte(r.kernel_mismatch->actual) << "},\n";
    }
    // Always written, even when empty, and so fit to close the object without a comma. A member
    // added after it would need `last` moved to the new one.
    list(o, "notes", r.notes, [](const std::string& s) { return json_string(s); }, true);
    o << "}\n";
    return o.str();
}

} // namespace board
