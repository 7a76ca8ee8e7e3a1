// The model classes, the body-part tables and the model file reader and writer.
#include "model/Model.h"
#include "model/ModelFile.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// Wraps parseModel so each test gets an owning pointer, and copies the parser's message into
// *error whenever a destination is given; passing no error pointer throws the message away.
std::unique_ptr<Model> parse(const std::string& xml, std::string* error = nullptr) {
    std::string message;
    std::unique_ptr<Model> model(parseModel(xml.data(), xml.size(), message));
    if (error) {
        *error = message;
    }
    return model;
}

std::string inModel(const std::string& content) {
    return "<Model FileVersion=\"1\">\n" + content + "\n</Model>\n";
}

// The extra text goes inside the Body after Name, so callers can add further fields, stray text or
// unknown elements to the same body.
std::string body(uint32_t id, const std::string& name, const std::string& extra = "") {
    return "<Body><ID>" + std::to_string(id) + "</ID><Name>" + name + "</Name>" + extra + "</Body>";
}

// A model with the 13 parts (IDs 1..13 in table order) plus whatever is added.
std::string figure(const std::string& extra = "") {
    // Each part gets a unit box, Shape 1 and Mass 1, which NamesTheFirstProblem expects
    // modelProblem to accept for every table entry.
    std::string bodies;
    // The IDs run 1 to kBodyPartCount in table order, so an added body needs a larger ID (the
    // tests use 20 and 30) to avoid replacing a part.
    for (int i = 0; i < kBodyPartCount; ++i) {
        bodies += body(i + 1, kBodyPartTable[i].name,
                       "<BoxDimensions><X>1</X><Y>1</Y><Z>1</Z></BoxDimensions><Shape>1</Shape><Mass>1</Mass>");
    }
    // The extra bodies go inside Bodies after the parts, and a positive CFM is set because
    // TheFigure treats a zero CFM as unusable.
    return inModel("<CFM>0.0001</CFM><Bodies>" + bodies + extra + "</Bodies>");
}

std::string saved(const Model& model) {
    char* text = nullptr;
    size_t size = 0;
    // open_memstream grows a malloc'd buffer as saveModel writes, so the output is captured
    // without a file on disk.
    FILE* out = open_memstream(&text, &size);
    saveModel(&model, out);
    // text and size only hold the final contents after the stream is flushed or closed, so fclose
    // must come before they are read.
    fclose(out);
    std::string result(text, size);
    // The buffer belongs to the caller once the stream is closed, so it is released here after
    // being copied into the string.
    free(text);
    return result;
}

// Returns an empty string when the file cannot be opened, which TheFigureReadsBackToTheSameFile
// treats as a failed precondition.
std::string readFile(const char* path) {
    std::string text;
    FILE* f = fopen(path, "rb");
    if (!f) {
        return text;
    }
    char chunk[4096];
    size_t n;
    // Reads in binary 4096-byte chunks until fread returns 0, so the bytes match exactly what the
    // writer must reproduce.
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
        text.append(chunk, n);
    }
    fclose(f);
    return text;
}

// Every case must fail to parse; a non-null message must match the reader's text exactly, while a
// null one means the XML itself is malformed.
TEST(ModelFormat, RejectsMisplacedElementsWithTheirMessages) {
    struct Case {
        const char* xml;
        const char* message;
    };
    const std::string text256(256, 'a');
    const Case cases[] = {
        {"<Model Version=\"1\"></Model>", "Invalid model file version"},
        {"<Model FileVersion=\"2\"></Model>", "Invalid model file version"},
        {"<Model></Model>", "Invalid model file version"},
        {"<Model FileVersion=\"1\"><Body><Position><P>1</P></Position></Body></Model>",
         "Unexpected Pitch outside Rotation"},
        {"<Model FileVersion=\"1\"><Body><Rotation><X>1</X></Rotation></Body></Model>",
         "Unexpected X outside Position/BoxDimensions"},
        {"<Model FileVersion=\"1\"><Body><Rotation><Z>1</Z></Rotation></Body></Model>",
         "Unexpected Z outside Position/BoxDimensions"},
        {"<Model FileVersion=\"1\"><Body><Y>1</Y></Body></Model>",
         "Unexpected Y/Yaw outside Position/BoxDimensions/Rotation"},
        {"<Model FileVersion=\"1\"><Body><Position><R>1</R></Position></Body></Model>",
         "Unexpected Roll outside Rotation"},
        {"<Model FileVersion=\"1\"><SphericalJoint><Length>1</Length></SphericalJoint></Model>", "Unexpected Length"},
        {"<Model FileVersion=\"1\"><Unknown><ID>3</ID></Unknown></Model>", "Unexpected ID"},
        {"<Model FileVersion=\"1\"><Body><Gravity>1</Gravity></Body></Model>", "Unexpected Gravity outside Model"},
        {"<Gravity>1</Gravity>", "Unexpected Gravity outside Model"},
        {"<Model FileVersion=\"1\"><Body><Bodies/></Body></Model>", "Unexpected Bodies"},
        {"<Model FileVersion=\"1\"><RevoluteJoint><BoxDimensions/></RevoluteJoint></Model>",
         "Unexpected BoxDimensions outside Body"},
        {"<Model FileVersion=\"1\"><RevoluteJoint><Shape>1</Shape></RevoluteJoint></Model>",
         "Unexpected Shape outside Body"},
        {"<Model FileVersion=\"1\"><Body><Body1>1</Body1></Body></Model>", "Unexpected Body1"},
        {"<Model FileVersion=\"1\"><Body><LoStopFlag>1</LoStopFlag></Body></Model>", "Unexpected LoStopFlag"},
        {"<Model FileVersion=\"1\"><Name>x</Name></Model>", "Unexpected Name"},
        {"<Model FileVersion=\"1\"></Model><Model FileVersion=\"1\"></Model>", nullptr /* parse error */},
        {"<Model FileVersion=\"1\"><Model FileVersion=\"1\"/></Model>", "Unexpected second Model"},
        {"<Body><ID>1</ID></Body>", "Unexpected Body outside Model"},
    };
    // Each expectation streams the input so a failure names the case that broke.
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(parse(c.xml, &error), nullptr) << c.xml;
        if (c.message) {
            EXPECT_EQ(error, c.message) << c.xml;
        } else {
            EXPECT_EQ(error.rfind("Parse error at line 1:\n", 0), 0u) << error;
        }
    }
}

// 255 characters of Name are kept in full and 256 are refused, so the limit sits exactly between
// the two.
TEST(ModelFormat, CharacterDataLimitIs255) {
    std::string error;
    auto ok = parse(inModel(body(1, std::string(255, 'n'))), &error);
    ASSERT_NE(ok, nullptr) << error;
    EXPECT_EQ(ok->mBodies.at(1)->Name.size(), 255u);
    EXPECT_EQ(parse(inModel(body(1, std::string(256, 'n'))), &error), nullptr);
    EXPECT_EQ(error, "Too long character data string");
}

TEST(ModelFormat, MalformedXmlReportsTheLine) {
    std::string error;
    // The unclosed Body is only detected at </Model>, which follows the second newline, so the
    // reported line is 3.
    EXPECT_EQ(parse("<Model FileVersion=\"1\">\n<Body>\n</Model>", &error), nullptr);
    EXPECT_EQ(error.rfind("Parse error at line 3:\n", 0), 0u) << error;
    EXPECT_EQ(parse("", &error), nullptr);
    EXPECT_EQ(error.rfind("Parse error at line 1:\n", 0), 0u) << error;
}

TEST(ModelFormat, ReadsFieldsCaseInsensitivelyAndByContext) {
    std::string error;
    // Element and attribute names are lowercase here to show they are matched without regard to
    // case, and whitespace around numbers and the Name text is trimmed.
    auto model = parse("<model fileversion=\"1\"><gravity> 9.5 </gravity><ERP>0.25xyz</ERP>"
                       "<Bodies><Body><ID>7</ID><Name>\n\t torso\n\t</Name>"
                       "<Position><X>1</X><Y>2</Y><Z>3</Z></Position>"
                       "<Rotation><Y>10</Y><P>20</P><R>30</R></Rotation>"
                       "<BoxDimensions><X>0.5</X><Y>0.6</Y><Z>0.7</Z></BoxDimensions>"
                       "<BallDiameter>0.3</BallDiameter><TubeDiameter>0.2</TubeDiameter>"
                       "<Shape>259</Shape><Mass>4</Mass><Twin>9</Twin></Body></Bodies>"
                       "<RevoluteJoints><RevoluteJoint><ID>2</ID><Body1>7</Body1><Body2>-1</Body2>"
                       "<LoStopValue>-10</LoStopValue><HiStopFlag>1</HiStopFlag><Length>0.4</Length>"
                       "</RevoluteJoint></RevoluteJoints></model>",
                       &error);
    ASSERT_NE(model, nullptr) << error;
    EXPECT_EQ(model->Gravity, 9.5);
    EXPECT_EQ(model->ERP, 0.25);  // text after the number is ignored
    const Body& b = *model->mBodies.at(7);
    EXPECT_EQ(b.Name, "torso");
    EXPECT_EQ(b.Position[1], 2);   // Y in Position is component 1
    EXPECT_EQ(b.Rotation[0], 10);  // Y in Rotation is the yaw
    EXPECT_EQ(b.Rotation[1], 20);
    EXPECT_EQ(b.Rotation[2], 30);
    EXPECT_EQ(b.BoxDimensions[2], 0.7);
    EXPECT_EQ(b.BallDiameter, 0.15);  // radii once loaded
    EXPECT_EQ(b.TubeDiameter, 0.1);
    EXPECT_EQ(b.Shape, 3);  // an 8-bit field keeps the low byte of 259
    EXPECT_EQ(b.Twin, 9u);
    const RevoluteJoint& j = *model->mRevoluteJoints.at(2);
    // The -1 read into a 32-bit unsigned field wraps to 0xFFFFFFFF.
    EXPECT_EQ(j.Body2, 0xFFFFFFFFu);
    EXPECT_EQ(j.LoStopValue, -10);
    EXPECT_EQ(j.HiStopFlag, 1);
    EXPECT_EQ(j.Length, 0.4);
}

// Both bodies have ID 4, so the map ends with one entry, the later one.
TEST(ModelFormat, LaterEntityWithTheSameIdReplacesTheEarlier) {
    auto model = parse(inModel(body(4, "first") + body(4, "second")));
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(model->mBodies.size(), 1u);
    EXPECT_EQ(model->mBodies.at(4)->Name, "second");
}

TEST(ModelFormat, UnknownElementsAndStrayTextChangeNothing) {
    auto model =
        parse(inModel("<Comment><Gravity>3</Gravity></Comment>" + body(5, "a&amp;b", "stray 99<Extra>77</Extra>")));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->Gravity, 3);  // the unknown element kept the Model state
    const Body& b = *model->mBodies.at(5);
    EXPECT_EQ(b.ID, 5u);  // the stray numbers did not land in the ID
    EXPECT_EQ(b.Name, "a&b");
}

// The writer emits a fixed order with tab indentation and six decimals per floating value; unset
// fields are written as zeros and an empty joint Name as an empty element.
TEST(ModelFile, SaveWritesTheExactLayout) {
    auto model = parse(inModel("<Gravity>9.81</Gravity>" +
                               body(2, "paa",
                                    "<BallDiameter>0.3</BallDiameter>"
                                    "<Shape>3</Shape><Mass>5</Mass>") +
                               "<SphericalJoints><SphericalJoint><ID>1</ID><Body1>2</Body1><LoStopFlag>1</LoStopFlag>"
                               "</SphericalJoint></SphericalJoints>"));
    ASSERT_NE(model, nullptr);
    // BallDiameter was read as 0.3 and held as the radius 0.15, yet it is written as 0.300000, so
    // saving doubles it back.
    const std::string expected =
        "<Model FileVersion=\"1\">\n"
        "\t<Gravity>9.810000</Gravity>\n\t<Friction>0.000000</Friction>\n\t<ERP>0.000000</ERP>\n"
        "\t<CFM>0.000000</CFM>\n\t<StandardSpeed>0.000000</StandardSpeed>\n"
        "\t<SpeedFactor>0.000000</SpeedFactor>\n\t<PoseDelay>0.000000</PoseDelay>\n"
        "\t<PosePhase>0.000000</PosePhase>\n"
        "\t<Bodies>\n\t\t<Body>\n\t\t\t<ID>2</ID>\n\t\t\t<Name>paa</Name>\n"
        "\t\t\t<Position>\n\t\t\t\t<X>0.000000</X>\n\t\t\t\t<Y>0.000000</Y>\n\t\t\t\t<Z>0.000000</Z>\n"
        "\t\t\t</Position>\n"
        "\t\t\t<Rotation>\n\t\t\t\t<Y>0.000000</Y>\n\t\t\t\t<P>0.000000</P>\n\t\t\t\t<R>0.000000</R>\n"
        "\t\t\t</Rotation>\n\t\t\t<Twin>0</Twin>\n"
        "\t\t\t<BoxDimensions>\n\t\t\t\t<X>0.000000</X>\n\t\t\t\t<Y>0.000000</Y>\n\t\t\t\t<Z>0.000000</Z>\n"
        "\t\t\t</BoxDimensions>\n"
        "\t\t\t<TubeLength>0.000000</TubeLength>\n\t\t\t<TubeDiameter>0.000000</TubeDiameter>\n"
        "\t\t\t<BallDiameter>0.300000</BallDiameter>\n\t\t\t<Shape>3</Shape>\n\t\t\t<Mass>5.000000</Mass>\n"
        "\t\t</Body>\n\t</Bodies>\n"
        "\t<RevoluteJoints>\n\t</RevoluteJoints>\n\t<PrismaticJoints>\n\t</PrismaticJoints>\n"
        "\t<SphericalJoints>\n\t\t<SphericalJoint>\n\t\t\t<ID>1</ID>\n\t\t\t<Name></Name>\n"
        "\t\t\t<Position>\n\t\t\t\t<X>0.000000</X>\n\t\t\t\t<Y>0.000000</Y>\n\t\t\t\t<Z>0.000000</Z>\n"
        "\t\t\t</Position>\n"
        "\t\t\t<Rotation>\n\t\t\t\t<Y>0.000000</Y>\n\t\t\t\t<P>0.000000</P>\n\t\t\t\t<R>0.000000</R>\n"
        "\t\t\t</Rotation>\n\t\t\t<Twin>0</Twin>\n"
        "\t\t\t<Body1>2</Body1>\n\t\t\t<Body2>0</Body2>\n\t\t\t<Gain>0.000000</Gain>\n"
        "\t\t\t<MaxForce>0.000000</MaxForce>\n\t\t\t<LoStopValue>0.000000</LoStopValue>\n"
        "\t\t\t<HiStopValue>0.000000</HiStopValue>\n\t\t\t<LoStopFlag>1</LoStopFlag>\n"
        "\t\t\t<HiStopFlag>0</HiStopFlag>\n\t\t\t<Diameter>0.000000</Diameter>\n"
        "\t\t</SphericalJoint>\n\t</SphericalJoints>\n"
        "\t<Behaviors>\n\t</Behaviors>\n</Model>\n";
    EXPECT_EQ(saved(*model), expected);
}

TEST(ModelFile, EmptyModelStillHasEverySection) {
    // A default-constructed Model has no bodies, joints or behaviors, yet each section's open and
    // close tags must still appear.
    Model model;
    std::string text = saved(model);
    for (const char* section : {"\t<Bodies>\n\t</Bodies>\n", "\t<PrismaticJoints>\n\t</PrismaticJoints>\n",
                                "\t<Behaviors>\n\t</Behaviors>\n"}) {
        EXPECT_NE(text.find(section), std::string::npos) << section;
    }
}

// The map key 3 disagrees with the body's ID 4; the writer exits with status 1, so EXPECT_EXIT
// runs it in a child process.
TEST(ModelFile, InconsistentMapKeyStopsTheWriter) {
    Model model;
    model.mBodies[3] = std::make_unique<Body>();
    model.mBodies[3]->ID = 4;
    EXPECT_EXIT(saved(model), testing::ExitedWithCode(1), "XML Save Error: Inconsistent body map ID and body ID");
}

TEST(ModelFile, TheFigureReadsBackToTheSameFile) {
    // VK_FIGURE_FILE is the shipped figure; loading then saving must reproduce it byte for byte,
    // so any layout change in the writer must be matched in the file.
    const std::string original = readFile(VK_FIGURE_FILE);
    ASSERT_FALSE(original.empty());
    std::unique_ptr<Model> model(loadModel(VK_FIGURE_FILE, nullptr));
    // An empty string from modelProblem means the model is usable.
    EXPECT_EQ(modelProblem(*model), "");
    EXPECT_EQ(saved(*model), original);
}

TEST(ModelFile, LoadFailuresEndTheProgramWithTheirMessage) {
    // A missing file ends the process with status 1 instead of returning null.
    EXPECT_EXIT(loadModel("/nonexistent/veve.jm", nullptr), testing::ExitedWithCode(1), "Unable to load model data.");
    char path[] = "/tmp/vk_model_test_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string noHead = figure();
    std::string text = noHead;
    // "<Name>paa</Name>" is 16 characters; swapping in the UTF-8 spelling leaves the file
    // well-formed but without a body that matches the name paa.
    text.replace(text.find("<Name>paa</Name>"), 16, "<Name>pää</Name>");
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    EXPECT_EXIT(loadModel(path, nullptr), testing::ExitedWithCode(1), "no body is named \"paa\"");
    // The same temporary path is rewritten with an unsupported version to check that message too,
    // and unlinked at the end.
    FILE* f = fopen(path, "wb");
    fputs("<Model FileVersion=\"2\"/>", f);
    fclose(f);
    EXPECT_EXIT(loadModel(path, nullptr), testing::ExitedWithCode(1), "Invalid model file version");
    unlink(path);
}

// Each model parses cleanly, and modelProblem must report the first problem it finds; the fragment
// only has to appear somewhere in the message.
TEST(ModelCheck, NamesTheFirstProblem) {
    struct Case {
        std::string xml;
        const char* fragment;  // expected in the message; null for a usable model
    };
    const Case cases[] = {
        {figure(), nullptr},
        {inModel(""), "no bodies"},
        {inModel(body(1, "paa")), "no body is named \"kaula\""},
        {figure(body(20, "extra", "<Shape>4</Shape><Mass>1</Mass>")), "Shape 4 is unknown"},
        {figure(body(20, "extra", "<BallDiameter>0.2</BallDiameter><Shape>3</Shape>")), "Mass 0 is out of range"},
        {figure(body(20, "extra", "<Shape>2</Shape><Mass>1</Mass>")), "BoxDimensions X 0 is out of range"},
    };
    for (const Case& c : cases) {
        auto model = parse(c.xml);
        ASSERT_NE(model, nullptr) << c.xml;
        std::string problem = modelProblem(*model);
        if (c.fragment) {
            EXPECT_NE(problem.find(c.fragment), std::string::npos) << problem;
        } else {
            EXPECT_EQ(problem, "");
        }
    }
}

// Names are matched without regard to case, and of IDs 9 and 3 both matching kroppa the lower one
// wins, whatever the order in the file.
TEST(ModelParts, FindBodyIgnoresCaseAndPrefersTheLowestId) {
    auto model = parse(inModel(body(9, "kroppa") + body(3, "Kroppa") + body(5, "paa")));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->findBody("KROPPA"), model->mBodies.at(3).get());
    EXPECT_EQ(model->findBody("paa"), model->mBodies.at(5).get());
    // A name no body carries gives a null pointer.
    EXPECT_EQ(model->findBody("kaula"), nullptr);
}

TEST(ModelParts, SkeletonLinksEveryPartToItsNeighbours) {
    auto model = parse(figure());
    ASSERT_NE(model, nullptr);
    // adjacentIDs are only filled by linkSkeleton, so the counts below depend on calling it first.
    model->linkSkeleton();
    const std::pair<const char*, size_t> counts[] = {
        {"kroppa", 5},
        {"kaula", 2},
        {"paa", 1},
        {"oikeajalkatera", 1},
        {"vasenjalkatera", 1},
        {"oikeasaari", 2},
        {"vasensaari", 2},
        {"oikeareisi", 2},
        {"vasenreisi", 2},
        {"oikeakyynarvarsi", 1},
        {"vasenkyynarvarsi", 1},
        {"oikeakasivarsi", 2},
        {"vasenkasivarsi", 2},
    };
    // kroppa has 5 neighbours, the parts at the ends have 1 and those in between have 2.
    for (const auto& [name, count] : counts) {
        EXPECT_EQ(model->findBody(name)->adjacentIDs.size(), count) << name;
    }
    const auto& torso = model->findBody("kroppa")->adjacentIDs;
    // Each link is checked in both directions, so the adjacency must be symmetric.
    for (const char* name : {"oikeareisi", "vasenreisi", "oikeakasivarsi", "vasenkasivarsi", "kaula"}) {
        EXPECT_EQ(torso.count(model->findBody(name)->ID), 1u) << name;
        EXPECT_EQ(model->findBody(name)->adjacentIDs.count(model->findBody("kroppa")->ID), 1u) << name;
    }
}

TEST(ModelParts, PartsGetTheirTableDataAndOtherBodiesKeepDefaults) {
    auto model = parse(figure(body(30, "hattu")));
    ASSERT_NE(model, nullptr);
    // setupBodyParts copies each table row onto the body with that name; part(i) is only defined
    // for 0 to kBodyPartCount - 1 and returns null outside that range.
    model->setupBodyParts();
    for (int i = 0; i < kBodyPartCount; ++i) {
        const Body* part = model->part(i);
        ASSERT_NE(part, nullptr);
        EXPECT_EQ(part->Name, kBodyPartTable[i].name);
        EXPECT_EQ(part->partIndex, i);
        EXPECT_EQ(part->diagramX, kBodyPartTable[i].diagramX);
        EXPECT_EQ(part->diagramY, kBodyPartTable[i].diagramY);
        EXPECT_EQ(part->damageFactor, kBodyPartTable[i].damageFactor);
        EXPECT_EQ(part->soundGroup, kBodyPartTable[i].soundGroup);
    }
    EXPECT_EQ(model->part(0)->damageFactor, 3.0);
    EXPECT_EQ(model->part(11)->diagramY, 242);
    EXPECT_EQ(model->part(-1), nullptr);
    EXPECT_EQ(model->part(kBodyPartCount), nullptr);
    // A body whose name is not in the table keeps partIndex -1 and zero diagram, sound and damage
    // values.
    const Body& hat = *model->mBodies.at(30);
    EXPECT_EQ(hat.partIndex, -1);
    EXPECT_EQ(hat.diagramX, 0);
    EXPECT_EQ(hat.diagramY, 0);
    EXPECT_EQ(hat.soundGroup, 0);
    EXPECT_EQ(hat.damageFactor, 0);
}

TEST(TheFigure, IsAHumanOnTheModelOrigin) {
    std::unique_ptr<Model> model(loadModel(VK_FIGURE_FILE, nullptr));
    double top = -1e9, bottom = 1e9, mass = 0;
    for (const auto& [id, b] : model->mBodies) {
        // After loading, BallDiameter already holds a radius, so it is the half-extent itself;
        // boxes use half their Z side and their rotation is ignored.
        double half = b->Shape == ShapeBall ? b->BallDiameter : b->BoxDimensions[2] / 2;
        top = std::max(top, b->Position[2] + half);
        bottom = std::min(bottom, b->Position[2] - half);
        mass += b->Mass;
    }
    EXPECT_GE(bottom, 0);  // nothing starts inside the step
    EXPECT_LT(bottom, 0.05);
    // The figure must span between 4.5 and 5 units from its lowest point to its highest.
    EXPECT_GE(top - bottom, 4.5);
    EXPECT_LE(top - bottom, 5.0);
    const Body* torso = model->findBody("kroppa");
    // The trunk is the heaviest part, and a quarter of the whole or more (a
    // person's is over 40%; the figure keeps its ends at the heavy end of a
    // person's range so a pushed limb is not flung off its joints).
    EXPECT_GT(torso->Mass / mass, 0.25);
    for (const auto& [id, b] : model->mBodies) {
        if (b.get() != torso) {
            EXPECT_GT(torso->Mass, b->Mass) << b->Name;
        }
    }
    // The paa body must be heavier than each foot part.
    EXPECT_GT(model->findBody("paa")->Mass, model->findBody("oikeajalkatera")->Mass);
    EXPECT_GT(model->findBody("oikeajalkatera")->Position[1],
              model->findBody("oikeasaari")->Position[1]);  // toes to +y
    EXPECT_GT(model->CFM, 0);                               // a zero CFM blows up once limbs touch
}

}  // namespace
