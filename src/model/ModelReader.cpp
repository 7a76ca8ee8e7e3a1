// Reading the model file (model/ModelFile.h): expat walks the XML, and each
// element is checked for where it stands before its value is stored; the
// values themselves are checked by modelProblem (ModelCheck.cpp). The writer
// is ModelWriter.cpp.

#include "model/ModelFile.h"

#include "report/Report.h"
#include "archive/Archive.h"
#include "model/Model.h"

#include <expat.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Where the reader is. The three section states exist so that an entity
// opens only in its own section (or, as old files have it, directly in the
// Model); Value holds while a value element such as Name or Mass is open.
enum class ReaderState {
    Model,
    Bodies,
    RevoluteJoints,
    SphericalJoints,
    Body,
    RevoluteJoint,
    SphericalJoint,
    Position,
    Rotation,
    BoxDimensions,
    Value,
};
enum class ValueKind { None, Integer, Byte, Real, String };

// Characters of an element name quoted in a message: a hostile name may be
// megabytes long.
constexpr size_t kQuotedNameLength = 64;

// Reader context of one load.
struct ModelReader {
    XML_Parser parser = nullptr;
    std::unique_ptr<Model> model;
    std::vector<ReaderState> stack;
    ReaderState state = ReaderState::Model;
    std::vector<std::string> names;  // open elements, outermost first (quoted length)
    ValueKind kind = ValueKind::None;
    void* target = nullptr;                 // the field the open value element fills
    std::string text;                       // text of the open value element so far
    std::unique_ptr<PhysicsEntity> entity;  // the Body or joint being read
    double* vectorBase = nullptr;           // Position, Rotation or BoxDimensions
    size_t bodyCount = 0;                   // entity elements read so far
    size_t jointCount = 0;
    std::string error;  // first format error; stops the parse
    int errorLine = 0;

    bool inEntity() const {
        return state == ReaderState::Body || state == ReaderState::RevoluteJoint ||
               state == ReaderState::SphericalJoint;
    }
    bool inJoint() const { return state == ReaderState::RevoluteJoint || state == ReaderState::SphericalJoint; }

    void fail(const std::string& message) {
        if (error.empty()) {
            error = message;
            errorLine = static_cast<int>(XML_GetCurrentLineNumber(parser));
        }
        XML_StopParser(parser, XML_FALSE);
    }
    // Opens a value element: its text, and nothing else, goes to field when
    // the element ends. No element may open inside it, so neither the entity
    // nor the vector that field belongs to can change under the pending value.
    void expect(ValueKind k, void* field) {
        kind = k;
        target = field;
        text.clear();
        state = ReaderState::Value;
    }
    const std::string& parent() const {
        static const std::string kNone = "the document";
        return names.size() >= 2 ? names[names.size() - 2] : kNone;
    }
    Body* body() { return static_cast<Body*>(entity.get()); }
    Joint* joint() { return static_cast<Joint*>(entity.get()); }
};

using StartAction = void (*)(ModelReader& r, const char** attributes);
using EndAction = void (*)(ModelReader& r);

// One row of the element tables: what starting and ending the element does.
struct ElementAction {
    const char* name;
    StartAction start;
    EndAction end;
};

void startModel(ModelReader& r, const char** attributes) {
    if (!attributes[0] || strcasecmp(attributes[0], "FileVersion") != 0 || strcmp(attributes[1], "1") != 0) {
        r.fail("Invalid model file version");
        return;
    }
    if (r.model) {
        r.fail("Unexpected second Model");
        return;
    }
    r.model.reset(new (std::nothrow) Model);
    if (!r.model) {
        r.fail("No memory for model");
        return;
    }
    r.state = ReaderState::Model;
}

// A world parameter: allowed only directly in the Model element.
template <double Model::*Field>
void startParameter(ModelReader& r, const char* name) {
    if (r.state != ReaderState::Model || !r.model) {
        r.fail(std::string("Unexpected ") + name + " outside Model");
        return;
    }
    r.expect(ValueKind::Real, &(r.model.get()->*Field));
}

#define VK_PARAMETER(field)                                                                                            \
    {                                                                                                                  \
#field, [](ModelReader & r, const char**) { startParameter<&Model::field>(r, #field); }, nullptr               \
    }

void startSection(ModelReader& r, const char* name, ReaderState section) {
    if (r.state != ReaderState::Model || !r.model) {
        r.fail(std::string("Unexpected ") + name);
        return;
    }
    r.state = section;
}

// Bodies and joints open directly in the Model or in their own section, never
// inside another entity or a value: the entity being read must stay put until
// it closes.
template <class Entity, ReaderState EntityState>
void startEntity(ModelReader& r, const char* name, ReaderState section, size_t& count, size_t limit,
                 const char* plural) {
    if (!r.model) {
        r.fail(std::string("Unexpected ") + name + " outside Model");
        return;
    }
    if (r.state != ReaderState::Model && r.state != section) {
        r.fail(std::string("Unexpected ") + name + " inside " + r.parent());
        return;
    }
    if (++count > limit) {
        r.fail(std::string("Too many ") + plural + " (at most " + std::to_string(limit) + ")");
        return;
    }
    r.entity.reset(new Entity);
    r.state = EntityState;
}

template <class Entity, class Map>
void storeEntity(ModelReader& r, Map Model::*map) {
    if (!r.entity || !r.model) {
        return;
    }
    Entity* entity = static_cast<Entity*>(r.entity.release());
    (r.model.get()->*map)[entity->ID].reset(entity);
}

// An element of bodies and joints alike.
void startEntityField(ModelReader& r, const char* name, ValueKind kind, void* field) {
    if (!r.inEntity()) {
        r.fail(std::string("Unexpected ") + name);
        return;
    }
    r.expect(kind, field);
}

void startVector(ModelReader& r, const char* name, ReaderState vectorState) {
    if (!r.inEntity()) {
        r.fail(std::string("Unexpected ") + name);
        return;
    }
    r.vectorBase = vectorState == ReaderState::Position ? r.entity->Position : r.entity->Rotation;
    r.state = vectorState;
}

void startComponent(ModelReader& r, int index, bool allowed, const char* message) {
    if (!allowed) {
        r.fail(message);
        return;
    }
    r.expect(ValueKind::Real, &r.vectorBase[index]);
}

void startBodyField(ModelReader& r, const char* name, ValueKind kind, void* field) {
    if (r.state != ReaderState::Body) {
        r.fail(std::string("Unexpected ") + name + " outside Body");
        return;
    }
    r.expect(kind, field);
}

#define VK_BODY_FIELD(field, kind)                                                                                     \
    {                                                                                                                  \
#field,                                                                                         \
     [](ModelReader& r, const char**) {                                                              \
         startBodyField(r, #field, kind, r.state == ReaderState::Body ? &r.body()->field : nullptr); \
     },                                                                                              \
     nullptr                      \
    }

void startJointField(ModelReader& r, const char* name, ValueKind kind, void* field) {
    if (!r.inJoint()) {
        r.fail(std::string("Unexpected ") + name);
        return;
    }
    r.expect(kind, field);
}

#define VK_JOINT_FIELD(field, kind)                                                                                    \
    {                                                                                                                  \
#field,                                                                                                        \
            [](ModelReader & r,                                                                                        \
               const char**) { startJointField(r, #field, kind, r.inJoint() ? &r.joint()->field : nullptr); }, nullptr \
    }

const ElementAction kElements[] = {
    {"Model", startModel, nullptr},
    VK_PARAMETER(Gravity),
    VK_PARAMETER(Friction),
    VK_PARAMETER(ERP),
    VK_PARAMETER(CFM),
    VK_PARAMETER(StandardSpeed),
    VK_PARAMETER(SpeedFactor),
    VK_PARAMETER(PoseDelay),
    VK_PARAMETER(PosePhase),
    {"Bodies", [](ModelReader& r, const char**) { startSection(r, "Bodies", ReaderState::Bodies); }, nullptr},
    {"RevoluteJoints",
     [](ModelReader& r, const char**) { startSection(r, "RevoluteJoints", ReaderState::RevoluteJoints); }, nullptr},
    {"SphericalJoints",
     [](ModelReader& r, const char**) { startSection(r, "SphericalJoints", ReaderState::SphericalJoints); }, nullptr},
    {"Body",
     [](ModelReader& r, const char**) {
         startEntity<Body, ReaderState::Body>(r, "Body", ReaderState::Bodies, r.bodyCount, kMaxModelBodies, "bodies");
     },
     [](ModelReader& r) { storeEntity<Body>(r, &Model::mBodies); }},
    {"RevoluteJoint",
     [](ModelReader& r, const char**) {
         startEntity<RevoluteJoint, ReaderState::RevoluteJoint>(r, "RevoluteJoint", ReaderState::RevoluteJoints,
                                                                r.jointCount, kMaxModelJoints, "joints");
     },
     [](ModelReader& r) { storeEntity<RevoluteJoint>(r, &Model::mRevoluteJoints); }},
    {"SphericalJoint",
     [](ModelReader& r, const char**) {
         startEntity<SphericalJoint, ReaderState::SphericalJoint>(r, "SphericalJoint", ReaderState::SphericalJoints,
                                                                  r.jointCount, kMaxModelJoints, "joints");
     },
     [](ModelReader& r) { storeEntity<SphericalJoint>(r, &Model::mSphericalJoints); }},
    {"ID",
     [](ModelReader& r, const char**) {
         startEntityField(r, "ID", ValueKind::Integer, r.inEntity() ? &r.entity->ID : nullptr);
     },
     nullptr},
    {"Name",
     [](ModelReader& r, const char**) {
         if (r.inEntity()) {
             r.entity->Name.clear();
         }
         startEntityField(r, "Name", ValueKind::String, r.inEntity() ? &r.entity->Name : nullptr);
     },
     nullptr},
    {"Position", [](ModelReader& r, const char**) { startVector(r, "Position", ReaderState::Position); }, nullptr},
    {"Rotation", [](ModelReader& r, const char**) { startVector(r, "Rotation", ReaderState::Rotation); }, nullptr},
    {"Twin",
     [](ModelReader& r, const char**) {
         startEntityField(r, "Twin", ValueKind::Integer, r.inEntity() ? &r.entity->Twin : nullptr);
     },
     nullptr},
    {"X",
     [](ModelReader& r, const char**) {
         startComponent(r, 0, r.state == ReaderState::Position || r.state == ReaderState::BoxDimensions,
                        "Unexpected X outside Position/BoxDimensions");
     },
     nullptr},
    {"Y",
     [](ModelReader& r, const char**) {
         bool rotation = r.state == ReaderState::Rotation;
         startComponent(r, rotation ? 0 : 1,
                        rotation || r.state == ReaderState::Position || r.state == ReaderState::BoxDimensions,
                        "Unexpected Y/Yaw outside Position/BoxDimensions/Rotation");
     },
     nullptr},
    {"Z",
     [](ModelReader& r, const char**) {
         startComponent(r, 2, r.state == ReaderState::Position || r.state == ReaderState::BoxDimensions,
                        "Unexpected Z outside Position/BoxDimensions");
     },
     nullptr},
    {"P",
     [](ModelReader& r, const char**) {
         startComponent(r, 1, r.state == ReaderState::Rotation, "Unexpected Pitch outside Rotation");
     },
     nullptr},
    {"R",
     [](ModelReader& r, const char**) {
         startComponent(r, 2, r.state == ReaderState::Rotation, "Unexpected Roll outside Rotation");
     },
     nullptr},
    {"BoxDimensions",
     [](ModelReader& r, const char**) {
         if (r.state != ReaderState::Body) {
             r.fail("Unexpected BoxDimensions outside Body");
             return;
         }
         r.vectorBase = r.body()->BoxDimensions;
         r.state = ReaderState::BoxDimensions;
     },
     nullptr},
    VK_BODY_FIELD(TubeLength, ValueKind::Real),
    VK_BODY_FIELD(TubeDiameter, ValueKind::Real),
    VK_BODY_FIELD(BallDiameter, ValueKind::Real),
    VK_BODY_FIELD(Mass, ValueKind::Real),
    VK_BODY_FIELD(Shape, ValueKind::Byte),
    VK_JOINT_FIELD(Body1, ValueKind::Integer),
    VK_JOINT_FIELD(Body2, ValueKind::Integer),
    VK_JOINT_FIELD(Gain, ValueKind::Real),
    VK_JOINT_FIELD(MaxForce, ValueKind::Real),
    VK_JOINT_FIELD(LoStopValue, ValueKind::Real),
    VK_JOINT_FIELD(HiStopValue, ValueKind::Real),
    VK_JOINT_FIELD(Diameter, ValueKind::Real),
    VK_JOINT_FIELD(LoStopFlag, ValueKind::Byte),
    VK_JOINT_FIELD(HiStopFlag, ValueKind::Byte),
    {"Length",
     [](ModelReader& r, const char**) {
         if (r.state != ReaderState::RevoluteJoint) {
             r.fail("Unexpected Length");
             return;
         }
         r.expect(ValueKind::Real, &static_cast<RevoluteJoint*>(r.entity.get())->Length);
     },
     nullptr},
    {"PrismaticJoints", nullptr, nullptr},
    {"PrismaticJoint", nullptr, nullptr},
    {"Behaviors", nullptr, nullptr},
};

#undef VK_PARAMETER
#undef VK_BODY_FIELD
#undef VK_JOINT_FIELD

const ElementAction* findElement(const char* name) {
    for (const ElementAction& e : kElements) {
        if (strcasecmp(e.name, name) == 0) {
            return &e;
        }
    }
    return nullptr;
}

// Stores the text of the value element that just ended into its field.
// White space around it is skipped and text after a number is ignored; a
// value of nothing but white space leaves the field as it was.
void storeValue(ModelReader& r) {
    size_t start = 0;
    while (start < r.text.size() && isspace(static_cast<unsigned char>(r.text[start]))) {
        ++start;
    }
    if (start == r.text.size() || !r.target) {
        return;
    }
    const char* value = r.text.c_str() + start;
    switch (r.kind) {
    case ValueKind::Integer:
        *static_cast<uint32_t*>(r.target) = static_cast<uint32_t>(strtol(value, nullptr, 10));
        break;
    case ValueKind::Byte:
        *static_cast<uint8_t*>(r.target) = static_cast<uint8_t>(strtol(value, nullptr, 10));
        break;
    case ValueKind::Real:
        *static_cast<double*>(r.target) = strtod(value, nullptr);
        break;
    case ValueKind::String: {
        // A name written on a line of its own keeps no line break.
        size_t end = r.text.size();
        while (end > start && isspace(static_cast<unsigned char>(r.text[end - 1]))) {
            --end;
        }
        *static_cast<std::string*>(r.target) = r.text.substr(start, end - start);
        break;
    }
    case ValueKind::None:
        break;
    }
}

void XMLCALL onStart(void* userData, const XML_Char* name, const XML_Char** attributes) {
    ModelReader& r = *static_cast<ModelReader*>(userData);
    if (!r.error.empty()) {
        return;
    }
    r.names.emplace_back(name, strnlen(name, kQuotedNameLength));
    if (r.state == ReaderState::Value) {
        // Value elements hold text only; an element opened here would write
        // into whatever the pending value points at.
        r.fail("Unexpected " + r.names.back() + " inside " + r.parent());
        return;
    }
    if (r.names.size() > kMaxModelDepth) {
        r.fail("Unexpected " + r.names.back() + ": elements nested more than " + std::to_string(kMaxModelDepth) +
               " deep");
        return;
    }
    r.stack.push_back(r.state);
    const ElementAction* e = findElement(name);
    if (e && e->start) {
        e->start(r, attributes);
    }
}

void XMLCALL onEnd(void* userData, const XML_Char* name) {
    ModelReader& r = *static_cast<ModelReader*>(userData);
    if (!r.error.empty()) {
        return;
    }
    if (r.state == ReaderState::Value) {
        storeValue(r);
        r.kind = ValueKind::None;
        r.target = nullptr;
        r.text.clear();
    }
    const ElementAction* e = findElement(name);
    if (e && e->end) {
        e->end(r);
    }
    if (!r.stack.empty()) {
        r.state = r.stack.back();
        r.stack.pop_back();
    }
    if (!r.names.empty()) {
        r.names.pop_back();
    }
}

void XMLCALL onText(void* userData, const XML_Char* text, int length) {
    ModelReader& r = *static_cast<ModelReader*>(userData);
    if (!r.error.empty()) {
        return;
    }
    // expat may hand one value over in several pieces (around an entity
    // reference, say), so the limit holds for the whole value as well.
    if (static_cast<size_t>(length) > kMaxModelText ||
        (r.state == ReaderState::Value && r.text.size() + static_cast<size_t>(length) > kMaxModelText)) {
        r.fail("Too long character data string");
        return;
    }
    // Text outside a value element (between elements, in unknown elements)
    // belongs to no field and is dropped.
    if (r.state == ReaderState::Value) {
        r.text.append(text, static_cast<size_t>(length));
    }
}

// A model file has no document type: refusing it keeps entity definitions,
// and with them expansion bombs and outside files, away from the reader.
void XMLCALL onDoctype(void* userData, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<ModelReader*>(userData)->fail("Unexpected DOCTYPE");
}

}  // namespace

Model* parseModel(const char* data, size_t size, std::string& error, int* line) {
    if (line) {
        *line = 0;
    }
    if (size > kMaxModelFileBytes) {
        error = "Too large (" + std::to_string(size) + " bytes, at most " + std::to_string(kMaxModelFileBytes) + ")";
        return nullptr;
    }
    ModelReader reader;
    reader.parser = XML_ParserCreate(nullptr);
    if (!reader.parser) {
        error = "Couldn't allocate memory for XML parser";
        return nullptr;
    }
    XML_SetUserData(reader.parser, &reader);
    XML_SetElementHandler(reader.parser, onStart, onEnd);
    XML_SetCharacterDataHandler(reader.parser, onText);
    XML_SetStartDoctypeDeclHandler(reader.parser, onDoctype);
    XML_Status status = XML_Parse(reader.parser, data, static_cast<int>(size), XML_TRUE);
    if (reader.error.empty() && status != XML_STATUS_OK) {
        char message[512];
        snprintf(message, sizeof message, "Parse error at line %d:\n%s\n",
                 static_cast<int>(XML_GetCurrentLineNumber(reader.parser)),
                 XML_ErrorString(XML_GetErrorCode(reader.parser)));
        reader.error = message;
    }
    XML_ParserFree(reader.parser);
    if (reader.error.empty() && !reader.model) {
        reader.error = "No Model element in model file";
    }
    if (!reader.error.empty()) {
        error = reader.error;
        if (line) {
            *line = reader.errorLine;
        }
        return nullptr;
    }
    for (auto& [id, body] : reader.model->mBodies) {
        body->TubeDiameter /= 2;
        body->BallDiameter /= 2;
    }
    // The program's own part of the figure (skeleton, the 13 parts), so that
    // a figure read either way falls the same.
    reader.model->prepare();
    return reader.model.release();
}

Model* loadModel(const char* path, CFLArchive* archive) {
    // The file whole, from the archive or the disk; from the disk only a
    // regular file of at most kMaxModelFileBytes (a FIFO would block start-up
    // and a device would never end).
    int32_t size = 0;
    std::string why;
    std::unique_ptr<unsigned char[]> data(readEntryOrFile(archive, path, size, &why, kMaxModelFileBytes));
    if (!data) {
        if (archive) {
            fatalError("Loading Error", "File load error. Model file %s cannot be read from the data archive.", path);
        }
        fatalError("Disk Loading Error", "Unable to load model data. Model file %s%s", path, why.c_str());
    }

    std::string error;
    int line = 0;
    Model* model = parseModel(reinterpret_cast<const char*>(data.get()), static_cast<size_t>(size), error, &line);
    if (!model) {
        if (error.compare(0, 12, "Parse error ") != 0 && line > 0) {
            fatalError("Loading Error", "Model file %s, line %d: %s", path, line, error.c_str());
        }
        fatalError("Loading Error", "Model file %s: %s", path, error.c_str());
    }
    std::string problem = modelProblem(*model);
    if (!problem.empty()) {
        delete model;
        fatalError("Loading Error", "Model file %s cannot be used: %s", path, problem.c_str());
    }
    return model;
}
