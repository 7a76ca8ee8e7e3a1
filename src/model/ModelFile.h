// Reading and writing the model file, a small XML format (see veve.jm).
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

class Model;
class CFLArchive;

// Limits of what the reader takes. The figure has 13 bodies and 12 joints
// and nests five elements deep; a value's text is a number or a short name.
constexpr size_t kMaxModelBodies = 64;
constexpr size_t kMaxModelJoints = 64;            // hinges and ball joints together
constexpr size_t kMaxModelDepth = 16;             // nested elements
constexpr size_t kMaxModelText = 255;             // characters of one value
constexpr size_t kMaxModelFileBytes = 16u << 20;  // the figure's file is about 25 kB

// Reads the model at path: a file inside archive, or on disk (a regular
// file only) when archive is null. Returns a new Model owned by the caller,
// with tube and ball diameters halved into radii, prepared (Model::prepare,
// as parseModel does) and ready to be shared by any number of falls. Any failure (unreadable
// file, malformed XML, an element out of place, a value out of range, one of
// the 13 body part names missing) prints a message naming the file to
// standard error and ends the program with status 1, before anything is
// handed to the physics library.
Model* loadModel(const char* path, CFLArchive* archive);

// The parser behind loadModel, for callers that must not exit: parses size
// bytes of XML into a new Model (radii already halved, prepared). On failure returns
// null, sets error to the message (without the file's name) and, when line
// is given, the line the reader stopped at (0 when none applies). Checks
// where each element stands and the size of the file, but not the values
// (modelProblem does).
Model* parseModel(const char* data, size_t size, std::string& error, int* line = nullptr);

// The first reason the game cannot build this model, or an empty string when
// it can; the reason names the body or joint and the file's element. Checks
// that every number is finite and within sane bounds (masses and sizes
// positive and at most 1e4, positions within 1e4, ERP in [0, 1], CFM in
// [1e-6, 1], gravity in [0, 1000]), that shapes are box, tube or ball, that
// every joint joins two different bodies that exist, the number of bodies
// and joints, and that the 13 body part names are there, each once.
// loadModel applies it, as must anyone who builds a model read by parseModel.
std::string modelProblem(const Model& model);

// Writes model in the file layout (tab-indented, reals with six decimals,
// diameters doubled back). Returns the result of the last fprintf. A map key
// that differs from its entity's ID ends the program with status 1.
int saveModel(const Model* model, FILE* out);
