/*
 * Supplies what the model file leaves out: a fixed table of the 13 damageable parts and a list of
 * skeleton links, both keyed by body name. prepare first links skeleton neighbours, then copies
 * each table row onto the body of that name and keeps a pointer to it for part(). Every name
 * lookup goes through findBody, a case-insensitive scan of the bodies in ascending ID order.
 * missingBodyPart lets a loader refuse a model that lacks any of the 13 names before prepare
 * relies on them.
 */
#include "model/Model.h"

#include <strings.h>

// The row order is each part's partIndex. Rows are matched to bodies by name, with case ignored.
const BodyPartInfo kBodyPartTable[kBodyPartCount] = {
    {"paa", 78, 22, 3.0, 0},
    {"kaula", 78, 44, 4.0, 0},
    {"oikeakasivarsi", 32, 74, 0.45, 1},
    {"vasenkasivarsi", 124, 74, 0.45, 1},
    {"kroppa", 78, 88, 1.5, 1},
    {"oikeakyynarvarsi", 16, 118, 0.35, 2},
    {"vasenkyynarvarsi", 140, 118, 0.35, 2},
    {"oikeareisi", 51, 148, 0.55, 1},
    {"vasenreisi", 102, 148, 0.55, 1},
    {"oikeasaari", 47, 203, 0.4, 2},
    {"vasensaari", 107, 203, 0.4, 2},
    {"oikeajalkatera", 45, 242, 0.15, 2},
    {"vasenjalkatera", 110, 242, 0.15, 2},
};

namespace {

// Pairs of bodies linked in the skeleton; linked pairs never collide.
const char* const kSkeletonLinks[][2] = {
    {"oikeajalkatera", "oikeasaari"},       {"oikeasaari", "oikeareisi"}, {"oikeareisi", "kroppa"},
    {"vasenjalkatera", "vasensaari"},       {"vasensaari", "vasenreisi"}, {"vasenreisi", "kroppa"},
    {"oikeakyynarvarsi", "oikeakasivarsi"}, {"oikeakasivarsi", "kroppa"}, {"vasenkyynarvarsi", "vasenkasivarsi"},
    {"vasenkasivarsi", "kroppa"},           {"kaula", "kroppa"},          {"paa", "kaula"},
};

}  // namespace

PhysicsEntity::~PhysicsEntity() = default;

Body::~Body() = default;

Model::~Model() = default;

// A linear scan over all bodies, done once for each name that prepare and missingBodyPart look up.
Body* Model::findBody(const char* name) const {
    for (const auto& [id, body] : mBodies) {
        if (strcasecmp(body->Name.c_str(), name) == 0) {
            return body.get();
        }
    }
    return nullptr;
}

void Model::linkSkeleton() {
    for (const auto& link : kSkeletonLinks) {
        Body* a = findBody(link[0]);
        Body* b = findBody(link[1]);
        if (!a || !b) {
            continue;  // loadModel refuses such models; nothing to link
        }
        // The link is inserted on both bodies, so each lists the other; the set ignores a link
        // listed twice.
        mBodies.at(a->ID)->adjacentIDs.insert(b->ID);
        mBodies.at(b->ID)->adjacentIDs.insert(a->ID);
    }
}

void Model::prepare() {
    linkSkeleton();
    setupBodyParts();
}

void Model::setupBodyParts() {
    for (int i = 0; i < kBodyPartCount; ++i) {
        const BodyPartInfo& info = kBodyPartTable[i];
        Body* body = findBody(info.name);
        // A missing part leaves a null entry, which part() then returns.
        mParts[i] = body;
        if (body) {
            body->diagramX = info.diagramX;
            body->diagramY = info.diagramY;
            body->damageFactor = info.damageFactor;
            body->soundGroup = info.soundGroup;
        }
    }
    // mParts holds const pointers, so partIndex is written through the map's owning pointer to the
    // same body.
    for (int i = 0; i < kBodyPartCount; ++i) {
        if (mParts[i]) {
            mBodies.at(mParts[i]->ID)->partIndex = i;
        }
    }
}

// The range check makes the partIndex -1 of a body outside the 13 parts return null instead of
// reading outside the array.
const Body* Model::part(int index) const {
    return index >= 0 && index < kBodyPartCount ? mParts[index] : nullptr;
}

const char* Model::missingBodyPart() const {
    for (const BodyPartInfo& info : kBodyPartTable) {
        if (!findBody(info.name)) {
            return info.name;
        }
    }
    return nullptr;
}
