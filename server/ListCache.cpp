// The world list of the score service, served from memory: rendered from the
// database by a thread of its own while it is read, kept fresh for the
// requests that wait for it, with the scores accepted here added at once,
// and the fall codes of its verified entries beside it.

#include "ScoreServiceImpl.h"

#include "Metrics.h"
#include "fall/FallWorld.h"
#include "fall/FallCode.h"
#include "model/Model.h"

#include <algorithm>
#include <cmath>

using namespace serviceImpl;

namespace {

// The list is served from memory, rendered by a thread of its own: while it
// is read, again when it is this old, so scores and verdicts from other
// services sharing the database show within about a second.
constexpr auto kListRefreshAge = std::chrono::milliseconds(500);
// Reads this recent keep that thread at work; an idle service leaves the
// database alone until the next request.
constexpr auto kListReadRecently = std::chrono::seconds(2);
// Renders come at most this often, however fast verdicts given here ask for
// them.
constexpr auto kListRenderGap = std::chrono::milliseconds(20);
// A list this old was not read for a while: the next request waits for a
// fresh one (scores other services took meanwhile), at most kStaleListWait,
// unless the database is known to be away.
constexpr auto kListLifetime = std::chrono::seconds(1);
constexpr auto kStaleListWait = std::chrono::milliseconds(250);
// The game keeps at most 1000 lines of the list, so codes for entries
// further down could never be matched: the falls answer stops there, and
// stays about 100 kB whatever --list-size says.
constexpr size_t kMaxFallCodes = 1000;

// Control characters would break the line format of the answers.
std::string withoutControlCharacters(const std::string& text) {
    std::string clean;
    for (unsigned char c : text)
        if (c >= 0x20 && c != 0x7F)
            clean += static_cast<char>(c);
    return clean;
}

}  // namespace

void ScoreService::Impl::noteListRead() {
    std::lock_guard<std::mutex> guard(listMutex);
    listReadAt = std::chrono::steady_clock::now();
    listerWake.notify_all();
}

std::shared_ptr<const ScoreService::Impl::Rendered> ScoreService::Impl::listAnswer(const HttpRequest& request,
                                                                                   bool falls, HttpReply& reply) {
    std::lock_guard<std::mutex> guard(listMutex);
    const auto now = std::chrono::steady_clock::now();
    bool idle = now - listReadAt >= kListReadRecently;
    listReadAt = now;
    if (idle)
        listerWake.notify_all();  // read again after a quiet spell: render afresh
    // A list that nobody read for a while may miss what other services took
    // meanwhile, and a service just started has none yet: the request waits
    // for the next list, off its event loop. Not while the database is away
    // or a render is under way already: then the list in memory is served.
    // Nor while a verdict given here is not in it yet.
    bool fresh = cachedList &&
                 (listAway || (listedVerdicts >= verdictCount && (now - cachedAt < kListLifetime || listRendering)));
    if (fresh || (cachedList && listWaiters.size() >= 4096))
        return cachedList;
    reply.status = 503;
    reply.body = kBusyAnswer;
    if (listWaiters.size() >= 4096)
        return nullptr;
    WaitingAnswer waiting;
    waiting.since = now;
    waiting.started = now;
    waiting.accepted = verdictCount;  // the verdicts it waits for
    waiting.request = request;
    waiting.reply.contentType = "text/plain";
    waiting.reply.status = falls ? 1 : 2;  // which answer; set when it is sent
    reply.later = [this, waiting](HttpSend send) mutable {
        waiting.respond = std::move(send);
        std::lock_guard<std::mutex> guard(listMutex);
        listWaiters.push_back(std::move(waiting));
        listerWake.notify_all();
    };
    return nullptr;
}

std::shared_ptr<const ScoreService::Impl::Rendered> ScoreService::Impl::listNow() {
    std::lock_guard<std::mutex> guard(listMutex);
    const auto now = std::chrono::steady_clock::now();
    if (now - listReadAt >= kListReadRecently)
        listerWake.notify_all();
    listReadAt = now;
    return cachedList;
}

void ScoreService::Impl::startLister() {
    lister = std::thread(&Impl::listWork, this);
}

void ScoreService::Impl::listWork() {
    using Clock = std::chrono::steady_clock;
    // A connection of its own, so the list never waits for a submission.
    std::unique_ptr<ScoreStore> from = makeScoreStore(options.database, nullptr);
    from->setTimeout(options.databaseMilliseconds);
    bool opened = false;
    Clock::time_point renderedAt{}, failedAt{};
    bool away = false;
    std::unique_lock<std::mutex> lock(listMutex);
    while (!listerStopping) {
        const auto now = Clock::now();
        // List requests that waited too long are answered with the list
        // there is ("busy" before the first).
        auto listWait = cachedList ? std::chrono::duration_cast<std::chrono::milliseconds>(kStaleListWait)
                                   : std::chrono::duration_cast<std::chrono::milliseconds>(kFirstListWait);
        while (!listWaiters.empty() && now - listWaiters.front().since >= listWait)
            answerListWaiter();
        bool wanted = !cachedList || listedVerdicts < verdictCount ||
                      (now - listReadAt < kListReadRecently && now - cachedAt >= kListRefreshAge);
        Clock::time_point next = std::max(renderedAt + kListRenderGap, failedAt + std::chrono::milliseconds(500));
        if (!wanted || now < next) {
            // Asleep until the list needs rendering; an idle service leaves
            // the database alone until a request wakes this thread.
            Clock::time_point until = Clock::time_point::max();
            if (wanted)
                until = next;
            else if (cachedList && now - listReadAt < kListReadRecently)
                until = cachedAt + kListRefreshAge;
            if (!listWaiters.empty())
                until = std::min(until, listWaiters.front().since + listWait);
            if (until == Clock::time_point::max())
                listerWake.wait(lock);
            else
                listerWake.wait_until(lock, std::max(until, now + std::chrono::milliseconds(1)));
            continue;
        }
        const uint64_t accepted = acceptedCount, verdicts = verdictCount;
        listRendering = true;
        renderStartedAt = now;
        lock.unlock();
        std::string error;
        if (!opened)
            opened = from->open(error);
        Rendered text;
        const auto started = Clock::now();
        bool rendered = opened && renderList(*from, text);
        if (rendered)
            serviceMetrics::listRenderSeconds().observe(std::chrono::duration<double>(Clock::now() - started).count());
        else
            serviceMetrics::databaseErrors().inc({"list"});
        if (rendered == away)
            note(rendered ? "the database answers again; the list is rendered afresh"
                          : "cannot read the world list from the database; serving the last one",
                 true);
        away = !rendered;
        auto fresh = rendered ? std::make_shared<const Rendered>(std::move(text)) : nullptr;
        lock.lock();
        listRendering = false;
        listAway = !fresh;
        databaseReachable = rendered;
        renderedAt = Clock::now();
        if (!fresh) {
            failedAt = renderedAt;  // the last list stands, and is served at once
            while (cachedList && !listWaiters.empty())
                answerListWaiter();
            continue;
        }
        cachedList = std::move(fresh);
        haveList = true;
        cachedAt = renderedAt;
        listerWake.notify_all();  // run() may wait for the first list
        // Scores accepted here since the read began may be missing from it.
        while (!acceptedLately.empty() && acceptedLately.front().first <= accepted)
            acceptedLately.pop_front();
        for (const auto& late : acceptedLately)
            listAccepted(late.second);
        listedVerdicts = std::max(listedVerdicts, verdicts);
        while (!listWaiters.empty() && listWaiters.front().accepted <= listedVerdicts)
            answerListWaiter();
    }
    // Stopping: what still waits is answered as it stands.
    while (!listWaiters.empty())
        answerListWaiter();
}

void ScoreService::Impl::answerListWaiter() {
    WaitingAnswer waiting = std::move(listWaiters.front());
    listWaiters.pop_front();
    if (cachedList) {
        waiting.reply.body = waiting.reply.status == 1 ? cachedList->falls : cachedList->list;
        waiting.reply.status = 200;
    } else {
        waiting.reply.status = 503;
        waiting.reply.body = kBusyAnswer;
    }
    answered(waiting.request, waiting.reply, waiting.started);
    waiting.respond(waiting.reply);
}

void ScoreService::Impl::stopLister() {
    stopThread(listMutex, listerStopping, listerWake, lister);
}

std::string ScoreService::Impl::listText(const ScoreList& list) const {
    std::string answer = "vortenhalskoscores\n257\ninfo\nWorld list: " + std::to_string(list.total) + " scores, " +
                         std::to_string(list.verified) + " verified.\n";
    auto section = [&](const char* heading, const std::vector<ListedScore>& scores) {
        answer += "score\n0\nname\n";
        answer += heading;
        answer += "\n";
        for (const ListedScore& entry : scores)
            answer +=
                "score\n" + std::to_string(entry.score) + "\nname\n" + withoutControlCharacters(entry.name) + "\n";
    };
    section("Verified falls", list.verifiedScores);
    section("Unverified", list.unverifiedScores);
    return answer;
}

void ScoreService::Impl::listAccepted(const ListedScore& entry) {
    if (!cachedList)
        return;  // the first list, read after the score was stored, holds it
    if (!cachedList->web)
        return;
    for (const auto* section : {&cachedList->web->scores.verifiedScores, &cachedList->web->scores.unverifiedScores})
        for (const ListedScore& listed : *section)
            if (listed.id == entry.id)
                return;
    auto next = std::make_shared<Rendered>();
    next->falls = cachedList->falls;  // a waiting score has no code
    auto pages = std::make_shared<WebList>(*cachedList->web);
    ScoreList& data = pages->scores;
    ++data.total;
    ++data.pending;
    // Best first, then oldest first: after every score as high.
    std::vector<ListedScore>& scores = data.unverifiedScores;
    auto at = std::find_if(scores.begin(), scores.end(),
                           [&](const ListedScore& listed) { return listed.score < entry.score; });
    if (static_cast<size_t>(at - scores.begin()) < options.listSize) {
        scores.insert(at, entry);
        if (scores.size() > options.listSize)
            scores.pop_back();
    }
    next->list = listText(data);
    next->web = std::move(pages);
    cachedList = std::move(next);
}

bool ScoreService::Impl::renderList(ScoreStore& from, Rendered& rendered) {
    ScoreList list;
    if (!from.readList(options.listSize, list))
        return false;
    serviceMetrics::pendingFalls().set(static_cast<double>(list.pending));
    rendered.list = listText(list);
    // The falls answer: for each verified entry that has a code, its rank
    // in the verified section, its score and name as the list shows them,
    // and the code.
    std::string falls;
    size_t watchable = 0;
    auto pages = std::make_shared<WebList>();
    pages->verifiedCodes.resize(list.verifiedScores.size());
    for (size_t i = 0; i < list.verifiedScores.size(); ++i) {
        const ListedScore& entry = list.verifiedScores[i];
        std::string code = fallCode(entry);
        if (code.empty())
            continue;
        pages->verifiedCodes[i] = code;
        pages->rankOfCode.emplace(code, i);
        if (i >= kMaxFallCodes)
            continue;
        ++watchable;
        falls += "fall\n" + std::to_string(i + 1) + "\n" + std::to_string(entry.score) + "\n" +
                 withoutControlCharacters(entry.name) + "\n" + code + "\n";
    }
    std::string info;
    if (!haveFigure)
        info = "This score service has no figure to make fall codes with.";
    else
        info = "World falls: " + std::to_string(watchable) + " of " + std::to_string(list.verifiedScores.size()) +
               " listed verified falls can be watched.";
    rendered.falls = "vortenhalskoscores\n257\ninfo\n" + info + "\n" + falls;
    pages->scores = std::move(list);
    rendered.web = std::move(pages);
    return true;
}

std::string ScoreService::Impl::fallCode(const ListedScore& entry) const {
    // A verdict from another archive (the figure changed since) or without
    // a part (none recorded, or a part this figure does not have) names no
    // fall that replays to this score here.
    if (!haveFigure || entry.fingerprint.compare(0, figureArchiveHash.size() + 1, figureArchiveHash + "-") != 0)
        return std::string();
    int part = -1;
    for (int i = 0; i < kBodyPartCount; ++i)
        if (entry.part == kBodyPartTable[i].name)
            part = i;
    const Push& aim = entry.push;
    if (part < 0 || !std::isfinite(aim.heading) || !std::isfinite(aim.pitch) || !std::isfinite(aim.power))
        return std::string();
    Push code = aim;
    code.part = part;
    // The push brings the aim into range before it is applied, so the fall
    // verified is the fall of the aim in range.
    normalizeAim(code);
    return makeFallCode(code, figure);
}
