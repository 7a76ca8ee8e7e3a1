/*
 * Gives the content tests one shared handle on the content archive, opened lazily, and a helper
 * that copies a named entry out of it into a vector, beside the lists of entry names the tests
 * walk. The archive is opened on the first call to contentArchive and kept for the rest of the
 * run. readEntry goes through that same handle, so all tests read from a single open archive.
 */
#include "ArchiveFixture.h"

#include <memory>

namespace contenttest {

// The image tests check that their case tables have exactly as many rows as this list. The
// pixel-checksum table counts this list plus the font list. A name added here therefore needs
// matching cases there.
const std::vector<std::string> kImageNames = {
    "data/ruuk.png",         "data/ruuklogo.jpg",  "data/body.png",     "data/camera.png",   "data/squarebutton.png",
    "data/slimbutton.png",   "data/bigbutton.png", "data/circle.png",   "data/music.png",    "data/sound.png",
    "data/hiscorefield.png", "data/splash11.jpg",  "data/splash21.jpg", "data/splash31.jpg", "data/splash12.jpg",
    "data/splash22.jpg",     "data/splash32.jpg",  "data/musicoff.png", "data/soundoff.png"};

const std::vector<std::string> kFontNames = {"data/fontreg.png", "data/fontmed.png", "data/fontbold.png",
                                             "data/fontsmall.png", "data/fontsnum.png"};

const std::vector<std::string> kSampleNames = {
    "data/au1.mp3",         "data/au2.mp3",         "data/au3.mp3",         "data/au4.mp3",
    "data/au5.mp3",         "data/klop1.mp3",       "data/klop2.mp3",       "data/klop3.mp3",
    "data/klop4.mp3",       "data/LITE.mp3",        "data/BCH_BALL.mp3",    "data/CRUNCH.mp3",
    "data/SIMPLE.mp3",      "data/SKOOL.mp3",       "data/tbody1.mp3",      "data/tbody2.mp3",
    "data/tbody3.mp3",      "data/thead1.mp3",      "data/pbody1.mp3",      "data/pbody2.mp3",
    "data/pbody3.mp3",      "data/pbody4.mp3",      "data/phead1.mp3",      "data/phead2.mp3",
    "data/plimb1.mp3",      "data/cau1.mp3",        "data/cau2.mp3",        "data/cau3.mp3",
    "data/cau5.mp3",        "data/cau6.mp3",        "data/cau7.mp3",        "data/BodyBlow1.mp3",
    "data/BodyBlow2.mp3",   "data/BodyBlow3.mp3",   "data/BodyBlow4.mp3",   "data/BoneCrunch2.mp3",
    "data/BoneCrunch4.mp3", "data/BoneCrunch5.mp3", "data/FacePunch1.mp3",  "data/FacePunch2.mp3",
    "data/FacePunch3.mp3",  "data/FacePunch4.mp3",  "data/HeadCrunch.mp3",  "data/HeadCrunch2.mp3",
    "data/HeadCrunch3.mp3", "data/HeadCrunch4.mp3", "data/HeadCrunch5.mp3", "data/HeadCrunch6.mp3"};

const char* const kMusicName = "data/light_beat.mp3";

CFLArchive* contentArchive() {
    // A function-local static is opened on the first call and freed at program exit. If open
    // returns null, that null is kept, and every later call returns it without retrying.
    static std::unique_ptr<CFLArchive> archive(CFLArchive::open("vortenhalsko.dat"));
    return archive.get();
}

std::vector<unsigned char> readEntry(const std::string& name) {
    CFLArchive* archive = contentArchive();
    if (!archive)
        return {};
    int32_t size = 0;
    // getFile hands back a buffer this function then owns and releases with delete[]; the entry's
    // length comes back through size.
    unsigned char* data = archive->getFile(name.c_str(), size);
    if (!data)
        return {};
    // An entry whose size is 0 also comes back as an empty vector, so callers cannot tell it from
    // a missing entry.
    std::vector<unsigned char> bytes(data, data + size);
    delete[] data;
    return bytes;
}

}  // namespace contenttest
