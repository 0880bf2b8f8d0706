// The offscreen context holder and the shader objects on Mesa's software renderer through EGL.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "../../draw/tests/discscene.h"
#include "core/platform/gl/glcontext.h"
#include "viewer/gldispatch.h"
#include "viewer/glcontextholder.h"

using namespace QUtils;

namespace {

class GLContextTest : public ::testing::Test {
 protected:
  // Runs once per suite, ahead of the first test's context; the shader suite inherits it.
  static void SetUpTestSuite() { disctest::useSoftwareGL(); }
};

TEST_F(GLContextTest, OffscreenFrameIsReadBackTopDown) {
  GLContextHolder holder;
  holder.createOffscreen(64, 48);
  ASSERT_NE(holder.context, nullptr);
  EXPECT_TRUE(holder.offscreen);
  // Holds only if the renderer string names one of Mesa's software rasterizers.
  EXPECT_TRUE(holder.genericFormat);
  GLint vp[4];
  glGetIntegerv(GL_VIEWPORT, vp);
  EXPECT_EQ(vp[2], 64);
  EXPECT_EQ(vp[3], 48);
  GLint depth = 0, stencil = 0, alpha = 0;
  glGetIntegerv(GL_DEPTH_BITS, &depth);
  glGetIntegerv(GL_STENCIL_BITS, &stencil);
  glGetIntegerv(GL_ALPHA_BITS, &alpha);
  EXPECT_EQ(depth, 24);
  EXPECT_EQ(stencil, 8);
  EXPECT_EQ(alpha, 8);

  // Dark blue everywhere, orange in the bottom-left 10 x 5 pixels (GL rows run upwards).
  glClearColor(0.0f, 0.0f, 0.5f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  // glClear respects the scissor box, so the second clear colours only that corner.
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, 0, 10, 5);
  glClearColor(1.0f, 0.5f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
  holder.present(nullptr);
  ASSERT_EQ(holder.frame.size(), size_t(64 * 48));
  // 0.5 * 255 = 127.5 is stored as 0x80, and the alpha of 1 is absent because present masks it
  // off.
  EXPECT_EQ(holder.frame[0], 0x000080u);
  // The corner's GL rows 0 to 4 land in frame rows 47 to 43. The next checks probe its edges: row
  // 43, column 9 is the last orange pixel, while row 42 and column 10 are already blue.
  EXPECT_EQ(holder.frame[47 * 64], 0xFF8000u);
  EXPECT_EQ(holder.frame[43 * 64 + 9], 0xFF8000u);
  EXPECT_EQ(holder.frame[42 * 64 + 9], 0x000080u);
  EXPECT_EQ(holder.frame[47 * 64 + 10], 0x000080u);
  EXPECT_EQ(holder.listPixelFormats(), 0);
  // The walk itself returns a positive value, which listPixelFormats drops in favour of 0.
  EXPECT_GT(platform::walkGLConfigs(true), 0);

  holder.release();
  EXPECT_EQ(holder.context, nullptr);
  // A second release finds a null context and destroys nothing.
  holder.release();
  EXPECT_EQ(holder.context, nullptr);
}

TEST_F(GLContextTest, EmptyAndWindowHoldersDoNothing) {
  GLContextHolder empty;
  empty.release();
  empty.present(nullptr);
  empty.resizeToWindow();
  EXPECT_TRUE(empty.frame.empty());
  // A window holder presents nothing (its frames are swapped by the rasterizer).
  GLContextHolder window;
  window.createOffscreen(8, 8);
  // Clearing the flag makes a real offscreen context pass for a window one, so present must return
  // before it reads pixels. The flag is put back before the holder goes out of scope.
  window.offscreen = false;
  window.present(nullptr);
  EXPECT_TRUE(window.frame.empty());
  window.offscreen = true;
}

const char* kVertex = "void main() { gl_Position = gl_Vertex; }\n";
const char* kFragment = "void main() { gl_FragColor = vec4(0.0, 1.0, 0.0, 1.0); }\n";
// The undeclared name makes this fail at compile time, whereas kNoMain compiles and fails only at
// link time for want of a main function.
const char* kBroken = "void main() { gl_FragColor = undefinedThing; }\n";
const char* kNoMain = "void helper() {}\n";

// Gives each test a small offscreen context and a freshly loaded table. The context is created
// first because shader calls need one, and TearDown frees the table while the holder still exists.
class GLShaderTest : public GLContextTest {
 protected:
  void SetUp() override {
    holder.createOffscreen(16, 16);
    ASSERT_NE(holder.context, nullptr);
    loadGLShaderFunctions(&table);
    ASSERT_NE(table, nullptr);
  }
  void TearDown() override { freeGLShaderFunctions(&table); }

  GLContextHolder holder;
  GLShaderFunctions* table = nullptr;
};

TEST_F(GLShaderTest, TableIsFilledOnceByName) {
  // Views the table as an array of pointers, which works only while the struct holds nothing but
  // function pointers of that size.
  void* const* entries = reinterpret_cast<void* const*>(table);
  for (size_t i = 0; i < sizeof(GLShaderFunctions) / sizeof(void*); ++i) EXPECT_NE(entries[i], nullptr) << i;
  GLShaderFunctions* first = table;
  loadGLShaderFunctions(&table);
  EXPECT_EQ(table, first);
}

TEST_F(GLShaderTest, TrivialPairCompilesLinksAndDraws) {
  GLShaderProgram program(&table);
  ASSERT_EQ(program.buildFromSource(kVertex, kFragment), 0);
  EXPECT_TRUE(program.vertex.compiled && program.fragment.compiled && program.linked);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  program.use();
  // The vertex shader passes positions through unchanged, so corners at -1 and 1 cover the whole
  // viewport and the pixel at row 8, column 8 must be green.
  glBegin(GL_QUADS);
  glVertex2f(-1, -1);
  glVertex2f(1, -1);
  glVertex2f(1, 1);
  glVertex2f(-1, 1);
  glEnd();
  program.unuse();
  holder.present(nullptr);
  EXPECT_EQ(holder.frame[8 * 16 + 8], 0x00FF00u);

  // Release deletes the program and both shaders.
  auto isProgram = reinterpret_cast<GLboolean (*)(GLuint)>(platform::glProcAddress("glIsProgram"));
  auto isShader = reinterpret_cast<GLboolean (*)(GLuint)>(platform::glProcAddress("glIsShader"));
  // The names are copied first because release sets the fields to 0.
  unsigned p = program.program, v = program.vertex.handle, f = program.fragment.handle;
  program.release();
  EXPECT_EQ(program.program, 0u);
  EXPECT_FALSE(isProgram(p));
  EXPECT_FALSE(isShader(v));
  EXPECT_FALSE(isShader(f));
}

TEST_F(GLShaderTest, FailuresPrintTheirLogsAndGiveTheirCodes) {
  // Kind 2 selects a fragment shader.
  GLShader bad(&table, 2);
  testing::internal::CaptureStdout();
  EXPECT_EQ(bad.compileSource(kBroken), -2);
  std::string out = testing::internal::GetCapturedStdout();
  // rfind with position 0 can match only at the start, so this checks that the output begins with
  // the title.
  EXPECT_EQ(out.rfind("compiler_log:\n", 0), 0u) << out;
  EXPECT_EQ(bad.compileSource(nullptr), -1);
  EXPECT_EQ(bad.compileFile(nullptr), -1);

  GLShaderProgram unlinkable(&table);
  testing::internal::CaptureStdout();
  EXPECT_EQ(unlinkable.buildFromSource(kNoMain, nullptr), -3);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("linker_log:\n", 0), 0u) << out;

  // A missing vertex file stops before linking; a failing vertex source still links.
  GLShaderProgram fromFiles(&table);
  EXPECT_EQ(fromFiles.buildFromFiles("/nonexistent/shader.vert", nullptr), -2);
  // A program still at 0 shows that link was never reached.
  EXPECT_EQ(fromFiles.program, 0u);
  GLShaderProgram fromSource(&table);
  testing::internal::CaptureStdout();
  int linked = fromSource.buildFromSource(kBroken, kFragment);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(fromSource.program, 0u);
  // Either link result is accepted; the test only requires that the return code agrees with the
  // linked flag.
  EXPECT_EQ(linked, fromSource.linked ? 0 : -3);
}

TEST_F(GLShaderTest, ShaderFilesCompile) {
  std::string path = testing::TempDir() + "irrscope_shader.frag";
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(kFragment, f);
  std::fclose(f);
  GLShaderProgram program(&table);
  // With no vertex shader attached, the program relies on fixed-function vertex processing.
  EXPECT_EQ(program.buildFromFiles(nullptr, path.c_str()), 0);
  std::remove(path.c_str());
}

// Clears entries in the live table and restores them from a copy. The objects see each change at
// once because they reach the table through its address.
TEST_F(GLShaderTest, MissingEntriesGiveTheirCodesWithoutCalls) {
  GLShaderFunctions saved = *table;
  table->createShader = nullptr;
  GLShader noCreate(&table, 1);
  EXPECT_EQ(noCreate.compileSource(kVertex), -4);
  *table = saved;
  table->compileShader = nullptr;
  GLShader noCompile(&table, 1);
  // The shader object is created before the compile entry is checked, so the code is -2 and not
  // -4.
  EXPECT_EQ(noCompile.compileSource(kVertex), -2);
  *table = saved;

  GLShaderProgram program(&table);
  ASSERT_EQ(program.buildFromSource(kVertex, kFragment), 0);
  table->linkProgram = nullptr;
  // The missing entry is noticed before any GL call, so the program linked above stays intact.
  EXPECT_EQ(program.link(), -3);
  table->useProgram = nullptr;
  table->deleteProgram = nullptr;
  program.use();
  program.unuse();
  program.release();
  EXPECT_NE(program.program, 0u);  // nothing could delete it
  *table = saved;
  // With the entries back, the same call completes, since the first attempt kept the handles.
  program.release();
  EXPECT_EQ(program.program, 0u);

  // A valid address holding a null table behaves as if each entry were absent: compiling gives -4
  // because there is no handle yet, and use does nothing.
  GLShaderFunctions* none = nullptr;
  GLShaderProgram unloaded(&none);
  EXPECT_EQ(unloaded.vertex.compileSource(kVertex), -4);
  EXPECT_EQ(unloaded.link(), -3);
  unloaded.use();
}

}  // namespace
