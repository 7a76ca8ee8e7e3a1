// The game's sounds: loading from the archive, the music's volume rules and
// switches, the impact sample choice, and every fatal load error.

#include "sound/Sound.h"

#include "archive/Archive.h"
#include "archive/Filters.h"
#include "fall/GameState.h"
#include "sound/Mixer.h"

#include "Mp3Fixture.h"

#include <gtest/gtest.h>

#include <SDL.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The round's state the music follows; each case sets it.
GameState roundState = Intro;

namespace {

constexpr int kMusicRow = kImpactSampleCount;  // fixture index of the music

// Every impact sample gets its own length, so a played sample tells its row.
// The music reaches past its loop start (and ends before the loop end).
int fixtureFrames(int row) {
    return row == kMusicRow ? 520000 : 1000 + 37 * row;
}

const std::vector<unsigned char>& fixtureMp3(int row) {
    static std::map<int, std::vector<unsigned char>> cache;
    auto& bytes = cache[row];
    if (bytes.empty()) {
        bytes = encodeMp3(makeTone(fixtureFrames(row), 1, 220.0 + 10 * row, 44100, 9000), 1, 44100);
    }
    return bytes;
}

const char* fixtureName(int row) {
    return row == kMusicRow ? kMusicFile : kImpactSamples[row].file;
}

enum class Damage { None, Corrupt, Missing, BrokenFurtherIn };

// A file that starts as good mono audio and goes on in stereo: it cannot be
// decoded whole, but its start (all the load call looks at) is fine.
std::vector<unsigned char> brokenFurtherIn() {
    auto bytes = encodeMp3(makeTone(40000, 1, 300.0, 44100, 9000), 1, 44100);
    const auto tail = encodeMp3(makeTone(20000, 2, 300.0, 44100, 9000), 2, 44100);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

// Writes an archive holding the 48 samples and the music; one entry can be
// replaced by bytes that are not audio, or left out.
std::string buildArchive(const char* tag, int damagedRow = -1, Damage damage = Damage::None) {
    const std::string path =
        std::string(::testing::TempDir()) + "sound_" + tag + "_" + std::to_string(getpid()) + ".dat";
    CFLArchiveWriter* writer = CFLArchiveWriter::create(path.c_str());
    EXPECT_NE(writer, nullptr);
    if (!writer)
        return path;
    const std::string garbage(3000, 'Z');
    for (int row = 0; row <= kMusicRow; ++row) {
        if (row == damagedRow && damage == Damage::Missing)
            continue;
        if (row == damagedRow && damage == Damage::Corrupt) {
            EXPECT_NE(writer->addFile(fixtureName(row), garbage.data(), garbage.size(), kFilterNone), 0u);
            continue;
        }
        if (row == damagedRow && damage == Damage::BrokenFurtherIn) {
            const auto bytes = brokenFurtherIn();
            EXPECT_NE(writer->addFile(fixtureName(row), bytes.data(), bytes.size(), kFilterNone), 0u);
            continue;
        }
        const auto& bytes = fixtureMp3(row);
        EXPECT_NE(writer->addFile(fixtureName(row), bytes.data(), bytes.size(), kFilterNone), 0u);
    }
    EXPECT_EQ(writer->finish(kFilterNone), 1);
    return path;
}

void useQuietAudioDevice() {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
}

// Channels other than the music's that play something.
std::vector<int> effectChannels() {
    std::vector<int> out;
    for (int ch = 0; ch < 24; ++ch) {
        if (ch != musicChannel() && mixIsPlaying(ch))
            out.push_back(ch);
    }
    return out;
}

class SoundGame : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sArchivePath = new std::string(buildArchive("game")); }
    static void TearDownTestSuite() {
        std::remove(sArchivePath->c_str());
        delete sArchivePath;
    }

    void SetUp() override {
        useQuietAudioDevice();
        roundState = Intro;
        mArchive.reset(CFLArchive::open(sArchivePath->c_str()));
        ASSERT_NE(mArchive, nullptr);
        initSound(mArchive.get());
        ASSERT_TRUE(soundAvailable());
    }
    void TearDown() override {
        shutdownSound();
        // The switches outlive a shutdown; put them back for the next test.
        setEffectsEnabled(true);
        setMusicPlaying(true);
        setMusicVolume(1.0f);
    }

    static std::string* sArchivePath;
    std::unique_ptr<CFLArchive> mArchive;
};

std::string* SoundGame::sArchivePath = nullptr;

TEST_F(SoundGame, MusicStartsAtFullVolumeWithItsLoopSection) {
    EXPECT_TRUE(musicPlaying());
    EXPECT_TRUE(effectsEnabled());
    const int ch = musicChannel();
    ASSERT_GE(ch, 0);
    EXPECT_TRUE(mixIsPlaying(ch));
    EXPECT_EQ(mixGetVolume(ch), 128);
    MixSample* music = mixGetCurrentSample(ch);
    EXPECT_EQ(mixSampleGetLength(music), fixtureFrames(kMusicRow));
    int loopStart = 0, loopEnd = 0;
    ASSERT_TRUE(mixSampleGetLoopPoints(music, &loopStart, &loopEnd));
    EXPECT_EQ(loopStart, kMusicLoopStart);
    EXPECT_EQ(loopEnd, fixtureFrames(kMusicRow)) << "a track shorter than the loop end loops up to its end";
    EXPECT_EQ(mixGetChannelsPlaying(), 1);
}

TEST_F(SoundGame, MusicVolumeIsHalfTheChannelRangeTimesTheRequest) {
    const struct {
        float volume;
        int channelVolume;
    } cases[] = {
        {1.0f, 128},
        {0.4f, 51},
        {0.5f, 64},
        {0.0f, 0},
    };
    for (const auto& c : cases) {
        setMusicVolume(c.volume);
        EXPECT_EQ(mixGetVolume(musicChannel()), c.channelVolume) << c.volume;
    }
}

TEST_F(SoundGame, MusicIsDuckedWhileImpactsCanSound) {
    const struct {
        GameState state;
        bool effects;
        int channelVolume;
    } cases[] = {
        {Falling, true, 51},    {Replaying, true, 51},  {Aiming, true, 128},   {FallOver, true, 128},
        {NameEntry, true, 128}, {RoundOver, true, 128}, {Falling, false, 128}, {Replaying, false, 128},
    };
    for (const auto& c : cases) {
        setMusicVolume(c.channelVolume == 51 ? 1.0f : 0.4f);  // start from the other level
        setEffectsEnabled(c.effects);
        roundState = c.state;
        updateMusicForState(roundState);
        EXPECT_EQ(mixGetVolume(musicChannel()), c.channelVolume) << "state " << c.state << " effects " << c.effects;
    }
    setEffectsEnabled(true);
    for (float before : {0.4f, 1.0f}) {
        setMusicVolume(before);
        roundState = Intro;
        updateMusicForState(roundState);
        EXPECT_EQ(mixGetVolume(musicChannel()), static_cast<int>(before * 128)) << "Intro keeps the volume";
    }
}

// What the sound switch (Ctrl+S or its button) does in the middle of a fall.
TEST_F(SoundGame, SwitchingImpactSoundsDuringAFallMovesTheMusicAtOnce) {
    roundState = Falling;
    updateMusicForState(roundState);
    ASSERT_EQ(mixGetVolume(musicChannel()), 51);
    setEffectsEnabled(!effectsEnabled());
    updateMusicForState(roundState);
    EXPECT_FALSE(effectsEnabled());
    EXPECT_EQ(mixGetVolume(musicChannel()), 128);
    setEffectsEnabled(!effectsEnabled());
    updateMusicForState(roundState);
    EXPECT_EQ(mixGetVolume(musicChannel()), 51);
}

TEST_F(SoundGame, MusicOffAndOnRestartsTheTrackAtTheStateVolume) {
    roundState = Falling;
    updateMusicForState(roundState);
    const int first = musicChannel();
    // Let the audio thread move the music on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (mixGetPosition(first) < 22050 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(mixGetPosition(first), 22050);

    setMusicPlaying(!musicPlaying());
    updateMusicForState(roundState);
    EXPECT_FALSE(musicPlaying());
    EXPECT_EQ(musicChannel(), -1);
    EXPECT_EQ(mixGetChannelsPlaying(), 0);

    setMusicPlaying(!musicPlaying());
    updateMusicForState(roundState);
    ASSERT_TRUE(musicPlaying());
    EXPECT_LT(mixGetPosition(musicChannel()), 22050) << "started again from its beginning";
    EXPECT_EQ(mixGetVolume(musicChannel()), 51);
}

TEST_F(SoundGame, AnImpactPlaysASampleOfItsGroupAtItsTableVolume) {
    for (int group = 0; group < 3; ++group) {
        for (unsigned seed : {1u, 99u, 12345u}) {
            SCOPED_TRACE(testing::Message() << "group " << group << " seed " << seed);
            std::srand(seed);
            const int row = pickImpactSample(group);
            ASSERT_EQ(kImpactSamples[row].group, group);
            std::srand(seed);
            playImpactSound(group);
            const auto channels = effectChannels();
            ASSERT_EQ(channels.size(), 1u);
            EXPECT_EQ(mixGetVolume(channels[0]), kImpactSamples[row].volume);
            EXPECT_EQ(mixSampleGetLength(mixGetCurrentSample(channels[0])), fixtureFrames(row));
            mixStopSound(channels[0]);
        }
    }
}

TEST_F(SoundGame, ImpactsAreSilentWhileSwitchedOff) {
    setEffectsEnabled(false);
    for (int group = 0; group < 3; ++group)
        playImpactSound(group);
    EXPECT_TRUE(effectChannels().empty());
    EXPECT_TRUE(musicPlaying());
}

TEST_F(SoundGame, ImpactsNeverTakeTheMusicsChannel) {
    // Hold the device still, so that no short sample ends (and frees its
    // channel) while the channels are being counted on a busy machine.
    SDL_PauseAudio(1);
    for (int i = 0; i < 40; ++i)
        playImpactSound(i % 3);
    EXPECT_EQ(mixGetChannelsPlaying(), 24);
    EXPECT_EQ(effectChannels().size(), 23u);
    EXPECT_TRUE(mixIsPlaying(musicChannel()));
    EXPECT_EQ(mixGetVolume(musicChannel()), 128);
    SDL_PauseAudio(0);
}

TEST(ImpactChoice, AReplayDrawsTheSameSamplesAsTheFallItRepeats) {
    const int groups[] = {1, 1, 0, 2, 1, 0, 0, 2, 2, 1, 0, 1, 2, 0, 1, 1, 2, 0};
    auto fall = [&](unsigned seed) {
        std::srand(seed);
        std::vector<int> rows;
        for (int g : groups) {
            rows.push_back(pickImpactSample(g));
            EXPECT_EQ(kImpactSamples[rows.back()].group, g);
        }
        return rows;
    };
    const auto first = fall(424242);
    EXPECT_EQ(fall(424242), first);
    EXPECT_NE(fall(424243), first) << "the seed, not the table order, decides";
}

TEST(ImpactChoice, AGroupWithoutSamplesReportsAndKeepsTheLastDraw) {
    std::srand(5);
    testing::internal::CaptureStderr();
    const int row = pickImpactSample(7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to pick sample\n");
    std::srand(5);
    int last = -1;
    for (int i = 0; i < 10000; ++i)
        last = std::rand() % kImpactSampleCount;
    EXPECT_EQ(row, last) << "exactly 10,000 draws, the last one kept";
}

TEST(ImpactChoice, TheTableHoldsEachGroupsRows) {
    int counts[3] = {};
    for (const SampleEntry& e : kImpactSamples) {
        ASSERT_GE(e.group, 0);
        ASSERT_LE(e.group, 2);
        ++counts[e.group];
    }
    EXPECT_EQ(counts[0], 16);
    EXPECT_EQ(counts[1], 23);
    EXPECT_EQ(counts[2], 9);
}

// The cases below change process-wide state for good (or end the process),
// so each runs in a child process forked at the EXPECT_EXIT. No audio thread
// runs at that point (every test shuts its sound down), so the child starts
// from the state a game has before its first frame.
class SoundInChild : public ::testing::Test {
protected:
    void SetUp() override {
        useQuietAudioDevice();
        ASSERT_FALSE(mixGetChannelsPlaying()) << "the sound layer must be closed";
    }
};

TEST_F(SoundInChild, FatalLoadErrorsEndWithStatusOne) {
    const struct {
        const char* tag;
        int row;
        Damage damage;
        const char* message;
    } cases[] = {
        {"corrupt", 3, Damage::Corrupt, "^Error loading sample data/au4.mp3\nError code: 4\n$"},
        {"missing", 5, Damage::Missing, "^Error opening sample data/klop1.mp3\n$"},
        {"badmusic", kMusicRow, Damage::Corrupt, "^Error loading sample data/light_beat.mp3\nError code: 4\n$"},
        {"nomusic", kMusicRow, Damage::Missing, "^Error opening sample data/light_beat.mp3\n$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        const std::string path = buildArchive(c.tag, c.row, c.damage);
        std::unique_ptr<CFLArchive> archive(CFLArchive::open(path.c_str()));
        ASSERT_NE(archive, nullptr);
        EXPECT_EXIT(initSound(archive.get()), testing::ExitedWithCode(1), c.message);
        std::remove(path.c_str());
    }
}

// The first frame decodes only the start of each file; one that breaks off
// further in still ends the program with its load error, once its decode
// gets there: at the next state change or music switch, or at an impact
// that wants that very sample.
TEST_F(SoundInChild, AFileBrokenFurtherInEndsTheProgramAfterTheFirstFrame) {
    enum class Trigger { StateChanges, ImpactOnTheRow };
    const struct {
        const char* tag;
        int row;
        Trigger trigger;
        const char* message;
    } cases[] = {
        {"late_sample", 3, Trigger::StateChanges, "^Error loading sample data/au4.mp3\nError code: 4\n$"},
        {"late_impact", 3, Trigger::ImpactOnTheRow, "^Error loading sample data/au4.mp3\nError code: 4\n$"},
        {"late_music", kMusicRow, Trigger::StateChanges, "^Error loading sample data/light_beat.mp3\nError code: 4\n$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        const std::string path = buildArchive(c.tag, c.row, Damage::BrokenFurtherIn);
        const auto run = [&] {
            std::unique_ptr<CFLArchive> archive(CFLArchive::open(path.c_str()));
            initSound(archive.get());
            if (!soundAvailable() || !musicPlaying())
                std::exit(3);  // the first frame went on as usual
            if (c.trigger == Trigger::ImpactOnTheRow) {
                unsigned seed = 1;
                for (std::srand(seed); pickImpactSample(kImpactSamples[c.row].group) != c.row; std::srand(++seed)) {
                }
                std::srand(seed);
                playImpactSound(kImpactSamples[c.row].group);
                std::exit(4);
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < deadline) {
                updateMusicForState(roundState);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::exit(5);
        };
        EXPECT_EXIT(run(), testing::ExitedWithCode(1), c.message);
        std::remove(path.c_str());
    }
}

TEST_F(SoundInChild, WithoutAnAudioDeviceTheGameIsSilent) {
    const auto run = [] {
        setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
        initSound(nullptr);  // fails before any file is needed
        setEffectsEnabled(true);
        setMusicPlaying(true);
        roundState = Falling;
        updateMusicForState(roundState);
        playImpactSound(0);
        shutdownSound();
        const bool silent = !soundAvailable() && !effectsEnabled() && !musicPlaying() && musicChannel() == -1;
        std::exit(silent ? 0 : 3);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "^Unable to initialize sound! \\(1\\)\n$");
}

TEST_F(SoundInChild, WithoutAnArchiveTheFilesAreReadByName) {
    const std::string dir = std::string(::testing::TempDir()) + "sound_fs_" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/data").c_str(), 0700), 0);
    for (int row = 0; row <= kMusicRow; ++row)
        ASSERT_TRUE(writeBytes(dir + "/" + fixtureName(row), fixtureMp3(row)));
    const auto run = [&] {
        if (chdir(dir.c_str()) != 0)
            std::exit(4);
        initSound(nullptr);
        const bool ok =
            musicPlaying() && mixSampleGetLength(mixGetCurrentSample(musicChannel())) == fixtureFrames(kMusicRow);
        shutdownSound();
        std::exit(ok ? 0 : 3);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
    for (int row = 0; row <= kMusicRow; ++row)
        std::remove((dir + "/" + fixtureName(row)).c_str());
    rmdir((dir + "/data").c_str());
    rmdir(dir.c_str());
}

TEST_F(SoundInChild, SwitchesFlippedBeforeTheFirstFrameAreHeld) {
    const std::string path = buildArchive("early");
    const auto run = [&] {
        // Ctrl+M and Ctrl+S before initSound: no sound layer call (any would
        // fail with MIX_ERR_UNINITIALISED and replace this marker), the wish is kept.
        mixInit(0, 0, MIX_INIT_NODEVICE);
        const int marker = mixGetError();
        setMusicPlaying(!musicPlaying());
        setEffectsEnabled(!effectsEnabled());
        roundState = Falling;
        updateMusicForState(roundState);
        playImpactSound(1);
        bool ok = marker == MIX_ERR_INVALID_PARAM && !musicPlaying() && !effectsEnabled() && mixGetError() == marker;
        std::unique_ptr<CFLArchive> archive(CFLArchive::open(path.c_str()));
        initSound(archive.get());
        ok = ok && soundAvailable() && !musicPlaying() && mixGetChannelsPlaying() == 0;
        setMusicPlaying(true);
        ok = ok && musicPlaying() && mixGetVolume(musicChannel()) == 128;
        shutdownSound();
        std::exit(ok ? 0 : 3);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
    std::remove(path.c_str());
}

}  // namespace
