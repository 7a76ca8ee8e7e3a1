// libFuzzer target for the score form's decoder, what the score service runs
// on every "?op=submit&value=" it is sent. The first byte picks how the rest
// is read: as the text sent, or as the form's bytes (hex-encoded here) with
// the hash written afresh when its low bit is set, so the fuzzer also gets
// past the hash to the name, score, aim and check value. Whatever the input,
// a form taken holds a name of 1 to 31 allowed bytes, a score above 0 and a
// finite aim, and encoding what was taken gives a form that is taken again
// with the same values.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/Bytes.h"
#include "scoreform/ScoreForm.h"

namespace {

void checkTaken(const ScoreFormEntry& entry) {
    if (entry.name.empty() || entry.name.size() > 31 || entry.score == 0)
        std::abort();
    for (unsigned char c : entry.name)
        if (c < 0x20 || (c >= 0x7F && c < 0xA0))
            std::abort();
    for (double value : {entry.push.heading, entry.push.pitch, entry.push.power})
        if (value != value || value - value != 0)  // NaN or infinite
            std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    std::string text;
    if (data[0] & 2) {
        ScoreFormBytes form{};
        std::memcpy(form.data(), data + 1, std::min(size - 1, form.size()));
        if (data[0] & 1)
            writeLe32(form.data() + 70, scoreFormHash(form.data(), 70));
        text = scoreFormHex(form);
    } else {
        text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    }
    ScoreFormEntry entry;
    if (!decodeScoreForm(text, entry).empty())
        return 0;
    checkTaken(entry);

    ScoreFormEntry again;
    if (!decodeScoreForm(scoreFormHex(encodeScoreForm(entry.name, entry.score, entry.push)), again).empty())
        std::abort();
    if (again.name != entry.name || again.score != entry.score ||
        doubleBits(again.push.heading) != doubleBits(entry.push.heading) ||
        doubleBits(again.push.pitch) != doubleBits(entry.push.pitch) ||
        doubleBits(again.push.power) != doubleBits(entry.push.power))
        std::abort();
    return 0;
}
