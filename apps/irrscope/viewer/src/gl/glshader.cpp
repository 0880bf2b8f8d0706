/*
 * Compiles and links GLSL through function pointers looked up at run time. Shaders and programs
 * hold the address of a table pointer, so they see entries that are loaded, changed or freed after
 * they were constructed. A build compiles the vertex and fragment shaders, then link attaches
 * whichever have a handle. Results are 0 for success and a negative code for failure. The table
 * has to be loaded before a first compile can create its shader object.
 */
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/platform/gl/glcontext.h"
#include "viewer/glcontextholder.h"

namespace QUtils {

namespace {

constexpr unsigned kFragmentShader = 0x8B30;
constexpr unsigned kVertexShader = 0x8B31;
constexpr unsigned kCompileStatus = 0x8B81;
constexpr unsigned kLinkStatus = 0x8B82;
constexpr unsigned kInfoLogLength = 0x8B84;

GLShaderFunctions* functionsOf(GLShaderFunctions** table) { return table ? *table : nullptr; }

template <typename F>
void lookUp(F& entry, const char* name) {
  entry = reinterpret_cast<F>(platform::glProcAddress(name));
}

// Prints the object's info log under the title when it holds more than the terminator.
void printLog(GLShaderFunctions* f, GLObjectQuery query, unsigned object, const char* title) {
  if (!query || !f->getInfoLog) return;
  int length = 0;
  query(object, kInfoLogLength, &length);
  if (length <= 1) return;
  std::unique_ptr<char[]> log(new char[size_t(length)]);
  int written = 0;
  f->getInfoLog(object, length, &written, log.get());
  // Guarantees a terminator for the %s below, whatever the driver wrote.
  log[size_t(length) - 1] = '\0';
  std::printf("%s:\n%s\n", title, log.get());
}

}  // namespace

void loadGLShaderFunctions(GLShaderFunctions** table) {
  if (!table || *table) return;
  auto* f = new GLShaderFunctions;
  lookUp(f->createShader, "glCreateShader");
  lookUp(f->detachShader, "glDetachShader");
  lookUp(f->deleteShader, "glDeleteShader");
  lookUp(f->shaderSource, "glShaderSourceARB");
  lookUp(f->compileShader, "glCompileShaderARB");
  lookUp(f->getObjectParameteriv, "glGetObjectParameterivARB");
  lookUp(f->getShaderiv, "glGetShaderiv");
  lookUp(f->getInfoLog, "glGetInfoLogARB");
  lookUp(f->createProgram, "glCreateProgram");
  lookUp(f->attachShader, "glAttachShader");
  lookUp(f->linkProgram, "glLinkProgram");
  lookUp(f->getProgramiv, "glGetProgramiv");
  lookUp(f->useProgram, "glUseProgram");
  lookUp(f->deleteProgram, "glDeleteProgram");
  *table = f;
}

void freeGLShaderFunctions(GLShaderFunctions** table) {
  if (!table) return;
  delete *table;
  *table = nullptr;
}

// Returns -1 for null text, -4 when no shader object can be created, and -2 when an entry is
// absent or the compile fails. The object is created on the first call and reused by later ones,
// so recompiling keeps the same handle.
int GLShader::compileSource(const char* text) {
  if (!text) return -1;
  GLShaderFunctions* f = functionsOf(table);
  if (handle == 0) {
    if (!f || !f->createShader) return -4;
    handle = f->createShader(kind == 2 ? kFragmentShader : kVertexShader);
    if (handle == 0) return -4;
  }
  if (!f || !f->shaderSource || !f->compileShader || !f->getObjectParameteriv) return -2;
  int length = 0;
  while (text[length]) ++length;
  f->shaderSource(handle, 1, &text, &length);
  f->compileShader(handle);
  int status = 0;
  f->getObjectParameteriv(handle, kCompileStatus, &status);
  if (status) {
    compiled = 1;
    return 0;
  }
  printLog(f, f->getShaderiv, handle, "compiler_log");
  return -2;
}

// Reads the whole file into memory and compiles it. A file that cannot be opened or measured gives
// -2, a failed allocation gives -1, and otherwise the result is that of compileSource.
int GLShader::compileFile(const char* path) {
  if (!path) return -1;
  std::FILE* file = std::fopen(path, "rt");
  if (!file) return -2;
  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    return -2;
  }
  std::unique_ptr<char[]> text(new (std::nothrow) char[size_t(size) + 1]);
  if (!text) {
    std::fclose(file);
    return -1;
  }
  size_t got = std::fread(text.get(), 1, size_t(size), file);
  std::fclose(file);
  // Terminates at the count actually read, since text mode may deliver fewer characters than the
  // measured size.
  text[got] = '\0';
  return compileSource(text.get());
}

int GLShaderProgram::link() {
  GLShaderFunctions* f = functionsOf(table);
  if (!f || !f->createProgram || !f->attachShader || !f->linkProgram || !f->getProgramiv) return -3;
  // The program object is created once and kept, even when linking fails, until release deletes
  // it.
  if (program == 0) program = f->createProgram();
  if (program == 0) return -3;
  if (fragment.handle) f->attachShader(program, fragment.handle);
  if (vertex.handle) f->attachShader(program, vertex.handle);
  f->linkProgram(program);
  int status = 0;
  f->getProgramiv(program, kLinkStatus, &status);
  if (status) {
    linked = 1;
    return 0;
  }
  printLog(f, f->getProgramiv, program, "linker_log");
  return -3;
}

// Compile results are not returned here: a shader that failed keeps its handle and is still
// attached, so the outcome is whatever link reports.
int GLShaderProgram::buildFromSource(const char* vertexText, const char* fragmentText) {
  if (vertexText) vertex.compileSource(vertexText);
  if (fragmentText) fragment.compileSource(fragmentText);
  return link();
}

// Unlike buildFromSource, the first file that fails ends the build with its code, before any
// program is created.
int GLShaderProgram::buildFromFiles(const char* vertexPath, const char* fragmentPath) {
  if (vertexPath) {
    int r = vertex.compileFile(vertexPath);
    if (r) return r;
  }
  if (fragmentPath) {
    int r = fragment.compileFile(fragmentPath);
    if (r) return r;
  }
  return link();
}

void GLShaderProgram::use() {
  GLShaderFunctions* f = functionsOf(table);
  if (f && f->useProgram) f->useProgram(program);
}

void GLShaderProgram::unuse() {
  GLShaderFunctions* f = functionsOf(table);
  if (f && f->useProgram) f->useProgram(0);
}

void GLShaderProgram::release() {
  if (program == 0) return;
  GLShaderFunctions* f = functionsOf(table);
  // Nothing is touched unless all three entries exist, so the handles survive and a later call
  // with a full table can finish the job.
  if (!f || !f->detachShader || !f->deleteShader || !f->deleteProgram) return;
  for (GLShader* s : {&fragment, &vertex}) {
    if (!s->handle) continue;
    // GL only marks an attached shader for deletion, so detaching first lets it be deleted at
    // once.
    f->detachShader(program, s->handle);
    f->deleteShader(s->handle);
    s->handle = 0;
    s->compiled = 0;
  }
  f->deleteProgram(program);
  program = 0;
  linked = 0;
}

}  // namespace QUtils
