// Hostile and careless model files: each is refused with a message naming the
// element, or, where it is harmless, read; none may crash the reader or reach
// the physics library with a value it cannot take.
#include "model/Model.h"
#include "model/ModelFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

// Wraps content in a version-1 Model element, with no sections added.
std::string inModel(const std::string& content) {
    return "<Model FileVersion=\"1\">\n" + content + "\n</Model>\n";
}

// A unit box of mass 1: a body that passes every check on its own.
const char kCube[] = "<BoxDimensions><X>1</X><Y>1</Y><Z>1</Z></BoxDimensions><Shape>1</Shape><Mass>1</Mass>";

std::string body(uint32_t id, const std::string& name, const std::string& content = kCube) {
    return "<Body><ID>" + std::to_string(id) + "</ID><Name>" + name + "</Name>" + content + "</Body>";
}

std::string hinge(uint32_t id, uint32_t body1, uint32_t body2, const std::string& extra = "") {
    return "<RevoluteJoint><ID>" + std::to_string(id) + "</ID><Body1>" + std::to_string(body1) + "</Body1><Body2>" +
           std::to_string(body2) + "</Body2>" + extra + "</RevoluteJoint>";
}

// The 13 parts (IDs 1..13, unit cubes of mass 1) with world parameters,
// extra bodies and joints; a model the checks accept as it stands.
std::string figure(const std::string& world = "", const std::string& extraBodies = "", const std::string& joints = "") {
    std::string bodies;
    for (int i = 0; i < kBodyPartCount; ++i) {
        bodies += body(i + 1, kBodyPartTable[i].name);
    }
    return inModel("<Gravity>10</Gravity><ERP>0.5</ERP><CFM>0.0001</CFM>" + world + "<Bodies>" + bodies + extraBodies +
                   "</Bodies><RevoluteJoints>" + joints + "</RevoluteJoints>");
}

// The first of the 13 parts, the head, with its content replaced.
std::string figureWithHead(const std::string& content) {
    // The head's default text is found verbatim in figure(), so the first part in the table must
    // be named "paa". If it were not, find would return npos and replace would throw
    // std::out_of_range.
    std::string xml = figure();
    std::string head = body(1, "paa");
    return xml.replace(xml.find(head), head.size(), body(1, "paa", content));
}

// Reads xml as the programs do; returns the reader's or the checks' message,
// or "" when the model is accepted.
std::string refusal(const std::string& xml, int* line = nullptr) {
    // Gives the result of two stages: parseModel's syntax and structure errors, then
    // modelProblem's checks on an object that did parse. The EXPECT_FALSE makes sure a failed
    // parse always explains itself.
    std::string error;
    std::unique_ptr<Model> model(parseModel(xml.data(), xml.size(), error, line));
    if (!model) {
        EXPECT_FALSE(error.empty());
        return error;
    }
    return modelProblem(*model);
}

struct Case {
    const char* what;
    std::string xml;
    const char* message;  // a fragment of the refusal; null when the file is accepted
};

// A refusal only has to contain the fragment, so each case pins the part of the message it is
// about without the rest of the wording.
void expectCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        std::string message = refusal(c.xml);
        if (c.message) {
            EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": \"" << message << "\"";
        } else {
            EXPECT_EQ(message, "") << c.what;
        }
    }
}

const std::string kN40(40, 'N');
const std::string kA72(72, 'A');

TEST(HostileModel, NoElementOpensInsideAValueOrAnotherEntity) {
    // Many cases below open RevoluteJoints and never close it, since the reader must refuse at the
    // inner element before it reaches the missing end tag.
    const std::string hinges = "<RevoluteJoints>";
    expectCases({
        {"joint inside Name (the double free)",
         inModel("<Bodies><Body><Name>" + kN40 + "<RevoluteJoint>" + kA72 + "</RevoluteJoint></Name></Body></Bodies>"),
         "Unexpected RevoluteJoint inside Name"},
        {"body inside Name", inModel("<Bodies><Body><Name>a<Body><Name>b</Name></Body></Name></Body></Bodies>"),
         "Unexpected Body inside Name"},
        {"ball joint inside Mass",
         inModel("<Bodies><Body><Mass>1<SphericalJoint>" + kA72 + "</SphericalJoint></Mass></Body></Bodies>"),
         "Unexpected SphericalJoint inside Mass"},
        {"joint inside a Position component",
         inModel("<Bodies><Body><Position><X>1<RevoluteJoint/></X></Position></Body></Bodies>"),
         "Unexpected RevoluteJoint inside X"},
        {"body inside a Rotation component",
         inModel("<Bodies><Body><Rotation><Y><Body><Name>" + kA72 + "</Name></Body></Y></Rotation></Body></Bodies>"),
         "Unexpected Body inside Y"},
        {"body inside a BoxDimensions component",
         inModel("<Bodies><Body><BoxDimensions><Z>2<Body/></Z></BoxDimensions></Body></Bodies>"),
         "Unexpected Body inside Z"},
        {"body inside a joint's Body1", inModel(hinges + "<RevoluteJoint><Body1>1<Body/></Body1></RevoluteJoint>"),
         "Unexpected Body inside Body1"},
        {"body inside a world parameter", inModel("<Gravity>1<Body><Name>x</Name></Body></Gravity>"),
         "Unexpected Body inside Gravity"},
        {"an unknown element inside Name", inModel("<Bodies><Body><Name>a<b>bold</b></Name></Body></Bodies>"),
         "Unexpected b inside Name"},
        {"a field inside Name", inModel("<Bodies><Body><Name>a<ID>3</ID></Name></Body></Bodies>"),
         "Unexpected ID inside Name"},
        {"joint inside joint",
         inModel(hinges + "<RevoluteJoint><Name>a</Name><RevoluteJoint><Name>b</Name></RevoluteJoint>"
                          "</RevoluteJoint></RevoluteJoints>"),
         "Unexpected RevoluteJoint inside RevoluteJoint"},
        {"body inside body", inModel("<Bodies><Body><ID>1</ID><Body><ID>2</ID></Body></Body></Bodies>"),
         "Unexpected Body inside Body"},
        {"body inside joint", inModel(hinges + "<RevoluteJoint><Body><ID>2</ID></Body></RevoluteJoint>"),
         "Unexpected Body inside RevoluteJoint"},
        {"joint inside body", inModel("<Bodies><Body><SphericalJoint/></Body></Bodies>"),
         "Unexpected SphericalJoint inside Body"},
        {"body inside Position", inModel("<Bodies><Body><Position><Body/></Position></Body></Bodies>"),
         "Unexpected Body inside Position"},
        {"body behind an unknown element in a body", inModel("<Bodies><Body><Extra><Body/></Extra></Body></Bodies>"),
         "Unexpected Body inside Extra"},
        {"body in the joints' section", inModel(hinges + body(1, "paa") + "</RevoluteJoints>"),
         "Unexpected Body inside RevoluteJoints"},
        {"joint in the bodies' section", inModel("<Bodies>" + hinge(1, 1, 2) + "</Bodies>"),
         "Unexpected RevoluteJoint inside Bodies"},
        {"a parameter in a section", inModel("<Bodies><Gravity>1</Gravity></Bodies>"),
         "Unexpected Gravity outside Model"},
        {"a section in a section", inModel("<Bodies><SphericalJoints/></Bodies>"), "Unexpected SphericalJoints"},
        {"Model inside a value", inModel("<Gravity><Model FileVersion=\"1\"/></Gravity>"),
         "Unexpected Model inside Gravity"},
        {"entities straight in the Model, as older files have them",
         figure("", "", "</RevoluteJoints>" + hinge(1, 1, 2) + "<RevoluteJoints>"), nullptr},
    });
}

TEST(HostileModel, OversizedFilesStopEarly) {
    // Twenty levels is just past the limit of 16; the 100000-level file must hit the same limit
    // rather than exhaust the stack.
    std::string nested = inModel(repeat("<a>", 20) + repeat("</a>", 20));
    std::string deep = inModel(repeat("<a>", 100000) + repeat("</a>", 100000));
    std::string manyBodies;
    // IDs start at 100 so that no extra body clashes with the part IDs 1..13; the refusal must
    // come from the count, not from a duplicate.
    for (int i = 0; i < 10000; ++i) {
        manyBodies += body(100 + i, "b");
    }
    std::string manyJoints;
    // Hinge IDs 0..64 give 65 joints, one more than the limit.
    for (int i = 0; i < 65; ++i) {
        manyJoints += hinge(i, 1, 2);
    }
    std::string enough;
    // Adds bodies until the total reaches kMaxModelBodies. The substr below starts at the second
    // hinge and drops the first, so exactly 64 joints remain and the model lies right at both
    // limits.
    for (size_t i = kBodyPartCount; i < kMaxModelBodies; ++i) {
        enough += body(100 + i, "b");
    }
    expectCases({
        {"nesting past the limit", nested, "nested more than 16 deep"},
        {"100000 levels of nesting", deep, "nested more than 16 deep"},
        {"10000 bodies", figure("", manyBodies), "Too many bodies (at most 64)"},
        {"65 joints", figure("", "", manyJoints), "Too many joints (at most 64)"},
        {"64 bodies and 64 joints", figure("", enough, manyJoints.substr(manyJoints.find("<RevoluteJoint>", 1))),
         nullptr},
        {"a name of 100000 characters", inModel(body(1, std::string(100000, 'n'))), "Too long character data string"},
        {"a name pieced together from entity references", inModel(body(1, repeat("a&amp;", 200))),
         "Too long character data string"},
        {"a number of 400 digits", figure("<Friction>" + std::string(400, '9') + "</Friction>"),
         "Too long character data string"},
        {"an entity expansion bomb",
         "<!DOCTYPE Model [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>" +
             inModel("<Bodies><Body><Name>&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;</Name></Body></Bodies>"),
         "Unexpected DOCTYPE"},
        {"an outside entity", "<!DOCTYPE Model SYSTEM \"/etc/passwd\">" + inModel(""), "Unexpected DOCTYPE"},
        {"an empty file", "", "Parse error at line 1"},
        {"white space only", "  \n\n", "Parse error"},
        {"a model without bodies", inModel(""), "it has no bodies"},
        {"a model of another kind", "<Figure/>", "No Model element"},
        {"a file past the size limit", inModel(std::string(kMaxModelFileBytes, ' ')), "Too large ("},
    });
}

TEST(HostileModel, NumbersOutOfRangeAreRefusedBeforeThePhysics) {
    const std::string ball = "<Shape>3</Shape><BallDiameter>0.5</BallDiameter>";
    const std::string mass = "<Mass>1</Mass>";
    // Shape 1 and Mass 1 are fixed, so only the X size varies between the box cases.
    auto box = [](const char* x) {
        return std::string("<Shape>1</Shape><Mass>1</Mass><BoxDimensions><X>") + x +
               "</X><Y>1</Y><Z>1</Z></BoxDimensions>";
    };
    expectCases({
        {"mass inf", figureWithHead(ball + "<Mass>inf</Mass>"), "body 1 (\"paa\"): Mass inf"},
        {"mass 1e308", figureWithHead(ball + "<Mass>1e308</Mass>"), "Mass 1e+308 is out of range"},
        {"mass 1e-320", figureWithHead(ball + "<Mass>1e-320</Mass>"), "Mass 9.99989e-321 is out of range"},
        {"mass nan", figureWithHead(ball + "<Mass>nan</Mass>"), "Mass nan"},
        {"mass -1", figureWithHead(ball + "<Mass>-1</Mass>"), "Mass -1"},
        {"mass missing", figureWithHead(ball), "Mass 0"},
        {"ball size inf", figureWithHead(mass + "<Shape>3</Shape><BallDiameter>inf</BallDiameter>"),
         "BallDiameter inf"},
        {"ball size 1e308", figureWithHead(mass + "<Shape>3</Shape><BallDiameter>1e308</BallDiameter>"),
         "BallDiameter 1e+308"},
        {"box size inf", figureWithHead(box("inf")), "BoxDimensions X inf"},
        {"box size 1e308", figureWithHead(box("1e308")), "BoxDimensions X 1e+308"},
        {"box size 1e-300", figureWithHead(box("1e-300")), "BoxDimensions X 1e-300"},
        {"box size -1", figureWithHead(box("-1")), "BoxDimensions X -1"},
        {"a tube of infinite length", figureWithHead(box("1") + "<Shape>2</Shape><TubeLength>inf</TubeLength>"),
         "TubeLength inf"},
        {"position nan", figureWithHead(std::string(kCube) + "<Position><X>nan</X></Position>"), "Position X nan"},
        {"position inf", figureWithHead(std::string(kCube) + "<Position><Z>-inf</Z></Position>"), "Position Z -inf"},
        {"position far away", figureWithHead(std::string(kCube) + "<Position><Y>1e5</Y></Position>"),
         "Position Y 100000"},
        {"rotation nan", figureWithHead(std::string(kCube) + "<Rotation><P>nan</P></Rotation>"), "Rotation P nan"},
        {"rotation inf", figureWithHead(std::string(kCube) + "<Rotation><R>inf</R></Rotation>"), "Rotation R inf"},
        {"shape 4", figureWithHead("<Shape>4</Shape><Mass>1</Mass>"), "Shape 4 is unknown"},
        {"gravity nan", figure("<Gravity>nan</Gravity>"), "Gravity nan"},
        {"gravity 1e308", figure("<Gravity>1e308</Gravity>"), "Gravity 1e+308"},
        {"gravity upwards", figure("<Gravity>-10</Gravity>"), "Gravity -10"},
        {"ERP nan", figure("<ERP>nan</ERP>"), "ERP nan"},
        {"ERP 1e308", figure("<ERP>1e308</ERP>"), "ERP 1e+308"},
        {"ERP -1", figure("<ERP>-1</ERP>"), "ERP -1"},
        {"CFM nan", figure("<CFM>nan</CFM>"), "CFM nan"},
        {"CFM 1e308", figure("<CFM>1e308</CFM>"), "CFM 1e+308"},
        {"CFM -1", figure("<CFM>-1</CFM>"), "CFM -1"},
        {"CFM 0, which lets the solver abort", figure("<CFM>0</CFM>"), "CFM 0 is out of range"},
        {"CFM below what the writer can write", figure("<CFM>1e-7</CFM>"), "CFM 1e-07 is out of range"},
        {"a stored-only field of 1e308", figure("<Friction>1e308</Friction>"), "Friction 1e+308"},
        {"the limits themselves",
         figure("<Gravity>1000</Gravity><ERP>1</ERP><CFM>0.000001</CFM>",
                body(20, "far",
                     "<Shape>1</Shape><Mass>10000</Mass><Position><X>10000</X><Y>-10000</Y></Position>"
                     "<BoxDimensions><X>0.001</X><Y>10000</Y><Z>1</Z></BoxDimensions>") +
                    body(21, "light", "<Shape>3</Shape><Mass>0.001</Mass><BallDiameter>0.001</BallDiameter>")),
         nullptr},
    });
}

TEST(HostileModel, JointsJoinTwoDifferentBodiesThatExist) {
    expectCases({
        {"a joint to itself", figure("", "", hinge(1, 3, 3)), "hinge 1 (\"\"): Body1 and Body2 are the same body 3"},
        {"a joint to a missing body", figure("", "", hinge(1, 3, 99)), "Body2 99 names no body"},
        {"a joint without its first body", figure("", "", "<RevoluteJoint><ID>4</ID><Body2>2</Body2></RevoluteJoint>"),
         "Body1 0 names no body"},
        {"a ball joint to a missing body",
         figure("", "",
                "</RevoluteJoints><SphericalJoints><SphericalJoint><ID>2</ID><Body1>77</Body1><Body2>1"
                "</Body2></SphericalJoint></SphericalJoints><RevoluteJoints>"),
         "ball joint 2 (\"\"): Body1 77 names no body"},
        {"a hinge axis of nan", figure("", "", hinge(1, 1, 2, "<Rotation><Y>nan</Y></Rotation>")), "Rotation Y nan"},
        {"an anchor at infinity", figure("", "", hinge(1, 1, 2, "<Position><X>inf</X></Position>")), "Position X inf"},
        {"a stop at infinity",
         figure("", "", hinge(1, 1, 2, "<LoStopFlag>1</LoStopFlag><LoStopValue>-inf</LoStopValue>")),
         "LoStopValue -inf"},
        {"a flag of 2", figure("", "", hinge(1, 1, 2, "<HiStopFlag>2</HiStopFlag>")), "HiStopFlag 2"},
        {"a joint that is fine", figure("", "", hinge(1, 1, 2, "<LoStopFlag>1</LoStopFlag>")), nullptr},
    });
}

TEST(HostileModel, EachPartNameNamesOneBody) {
    expectCases({
        {"a second head", figure("", body(40, "PAA")), "bodies 1 and 40 are both named \"paa\""},
        {"a head missing", inModel("<Bodies>" + body(2, "kaula") + "</Bodies>"), "no body is named \"paa\""},
        {"an extra body with another name", figure("", body(40, "hattu")), nullptr},
    });
}

// Whatever the checks let through, the writer must write so that it reads
// back to the same file: names with markup and values at the limits included.
TEST(HostileModel, AnAcceptedModelIsWrittenSoThatItReadsBack) {
    // CFM, mass, size and position sit just inside their limits with extra digits, so the writer
    // must keep enough precision that the file it writes reads back as a model the checks still
    // accept.
    std::string xml = figure("<CFM>0.0000014</CFM>",
                             body(20, "a&amp;b&lt;c&gt;]]&gt;d&#13;e",
                                  "<Shape>3</Shape><Mass>0.0010004</Mass><BallDiameter>0.0010004</BallDiameter>"
                                  "<Position><X>9999.9999996</X></Position>"));
    ASSERT_EQ(refusal(xml), "");
    std::string error;
    std::unique_ptr<Model> model(parseModel(xml.data(), xml.size(), error));
    ASSERT_NE(model, nullptr) << error;
    char* text = nullptr;
    size_t size = 0;
    // open_memstream collects the written file in a buffer that it grows itself; after fclose,
    // text and size describe that buffer, which is freed once it has been copied.
    FILE* out = open_memstream(&text, &size);
    saveModel(model.get(), out);
    fclose(out);
    const std::string first(text, size);
    free(text);
    std::unique_ptr<Model> again(parseModel(first.data(), first.size(), error));
    ASSERT_NE(again, nullptr) << error;
    EXPECT_EQ(modelProblem(*again), "");
    EXPECT_EQ(again->mBodies.at(20)->Name, "a&b<c>]]>d\re");
}

TEST(HostileModel, RefusalsNameTheLine) {
    int line = 0;
    // The nested <Body/> sits on the fourth line of the text, so the reported line is 4.
    refusal("<Model FileVersion=\"1\">\n<Bodies>\n<Body><Name>x\n<Body/></Name></Body></Bodies></Model>", &line);
    EXPECT_EQ(line, 4);
}

// The programs load through loadModel: a refusal ends them with status 1 and
// a message naming the file and the element, and a file that is no regular
// file is refused without waiting on it.
class HostileModelFile : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, making a new directory for each test.
        char dir[] = "/tmp/vk_hostile_model_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        mDir = dir;
    }
    void TearDown() override {
        // Both names each test may create are removed before the directory, since rmdir only
        // succeeds on an empty directory.
        for (const char* name : {"model.jm", "fifo.jm"}) {
            unlink((mDir + "/" + name).c_str());
        }
        rmdir(mDir.c_str());
    }
    std::string write(const std::string& text) {
        // Each call overwrites the same model.jm, so one test can write several files in turn.
        std::string path = mDir + "/model.jm";
        FILE* f = fopen(path.c_str(), "wb");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return path;
    }
    std::string mDir;
};

TEST_F(HostileModelFile, RefusalsEndTheProgramNamingFileAndElement) {
    std::string path = write(
        inModel("<Bodies><Body><Name>" + kN40 + "<RevoluteJoint>" + kA72 + "</RevoluteJoint></Name></Body></Bodies>"));
    // A parse refusal gives the path and line; a check refusal, below, instead says the file
    // "cannot be used", and its brackets are escaped because the message is matched as a regular
    // expression.
    EXPECT_EXIT(loadModel(path.c_str(), nullptr), testing::ExitedWithCode(1),
                "Model file " + path + ", line 2: Unexpected RevoluteJoint inside Name");
    path = write(figureWithHead("<Shape>3</Shape><BallDiameter>0.5</BallDiameter><Mass>1e-320</Mass>"));
    EXPECT_EXIT(loadModel(path.c_str(), nullptr), testing::ExitedWithCode(1),
                "Model file " + path + " cannot be used: body 1 \\(\"paa\"\\): Mass");
    path = write("");
    EXPECT_EXIT(loadModel(path.c_str(), nullptr), testing::ExitedWithCode(1), "Model file " + path + ": Parse error");
}

TEST_F(HostileModelFile, OnlyARegularFileIsRead) {
    std::string fifo = mDir + "/fifo.jm";
    // Opening a FIFO to read would block until some writer opened it, so loadModel must refuse it
    // without opening it; a directory is refused the same way.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EXIT(loadModel(fifo.c_str(), nullptr), testing::ExitedWithCode(1), "is not a regular file");
    EXPECT_EXIT(loadModel(mDir.c_str(), nullptr), testing::ExitedWithCode(1), "is not a regular file");
}

}  // namespace
