// The OpenGL rasterizer's own context: offscreen into a pbuffer whose frame present reads back,
// or on an X window; and GLSL shader and program objects over a table of entry points.
#pragma once

#include <cstdint>
#include <vector>

class wxDC;

namespace QUtils {

namespace platform {
struct GLSurfaceContext;
}

class GLContextHolder {
 public:
  platform::GLSurfaceContext* context = nullptr;
  unsigned long window = 0;  // X window, 0 offscreen
  int width = 0;
  int height = 0;
  bool offscreen = false;
  bool genericFormat = false;  // Mesa's software renderer
  std::vector<uint32_t> frame;  // the last offscreen frame present read, 0x00RRGGBB top-down

  GLContextHolder() = default;
  ~GLContextHolder() { release(); }
  GLContextHolder(const GLContextHolder&) = delete;
  GLContextHolder& operator=(const GLContextHolder&) = delete;

  // A context on the window, current, sized from it. A context held before is released first.
  void attachWindow(unsigned long xWindow);
  // A current width x height offscreen context with the viewport set. A context held before is
  // released first.
  void createOffscreen(int w, int h);
  // Makes the context for what is held (the window, or the offscreen size).
  void setupPixelFormat();
  void resizeToWindow();
  // Offscreen: finishes, reads the frame back into frame and shows it on dc when given.
  // On a window: nothing.
  void present(wxDC* dc);
  // Frees the context; nothing when none is held.
  void release();
  // Walks the configurations of the held kind; 0.
  int listPixelFormats();
};

using GLShaderCreate = unsigned (*)(unsigned kind);
using GLShaderPair = void (*)(unsigned program, unsigned shader);
using GLObjectCall = void (*)(unsigned object);
using GLShaderSource = void (*)(unsigned shader, int count, const char* const* text, const int* lengths);
using GLObjectQuery = void (*)(unsigned object, unsigned name, int* value);
using GLInfoLog = void (*)(unsigned object, int size, int* length, char* log);
using GLProgramCreate = unsigned (*)();

// The shader entry points, looked up by name; glDeleteProgram is added after the thirteen.
struct GLShaderFunctions {
  GLShaderCreate createShader = nullptr;
  GLShaderPair detachShader = nullptr;
  GLObjectCall deleteShader = nullptr;
  GLShaderSource shaderSource = nullptr;
  GLObjectCall compileShader = nullptr;
  GLObjectQuery getObjectParameteriv = nullptr;
  GLObjectQuery getShaderiv = nullptr;
  GLInfoLog getInfoLog = nullptr;
  GLProgramCreate createProgram = nullptr;
  GLShaderPair attachShader = nullptr;
  GLObjectCall linkProgram = nullptr;
  GLObjectQuery getProgramiv = nullptr;
  GLObjectCall useProgram = nullptr;
  GLObjectCall deleteProgram = nullptr;
};

// Fills a new table once a context is current; nothing when *table exists. Missing entry points
// stay null.
void loadGLShaderFunctions(GLShaderFunctions** table);
void freeGLShaderFunctions(GLShaderFunctions** table);

// Results: 0, -1 no text or path, -2 file not opened or compile failed, -3 link failed,
// -4 shader object not created. A missing entry point gives the code of its step.
class GLShader {
 public:
  unsigned handle = 0;
  int kind = 1;  // 2 fragment, else vertex
  GLShaderFunctions** table = nullptr;
  int compiled = 0;

  GLShader(GLShaderFunctions** functions, int shaderKind) : kind(shaderKind), table(functions) {}
  int compileSource(const char* text);
  int compileFile(const char* path);
};

class GLShaderProgram {
 public:
  GLShader fragment;
  GLShader vertex;
  unsigned program = 0;
  int linked = 0;
  GLShaderFunctions** table = nullptr;

  explicit GLShaderProgram(GLShaderFunctions** functions) : fragment(functions, 2), vertex(functions, 1), table(functions) {}
  ~GLShaderProgram() { release(); }
  GLShaderProgram(const GLShaderProgram&) = delete;
  GLShaderProgram& operator=(const GLShaderProgram&) = delete;

  int link();
  int buildFromSource(const char* vertexText, const char* fragmentText);
  // The first failing compile is returned without linking.
  int buildFromFiles(const char* vertexPath, const char* fragmentPath);
  void use();
  void unuse();
  // Detaches and deletes both shaders and deletes the program.
  void release();
};

}  // namespace QUtils
