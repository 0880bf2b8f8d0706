// The OpenGL and GLU calls of the OpenGL rasterizer and the sample drawing, through one table
// that starts with the libraries' entry points; tests swap entries to record calls.
#pragma once

#include <GL/gl.h>
#include <GL/glu.h>

namespace QUtils {

struct GLDispatch {
  void (*Enable)(GLenum);
  void (*Disable)(GLenum);
  void (*PolygonMode)(GLenum, GLenum);
  void (*ClearColor)(GLclampf, GLclampf, GLclampf, GLclampf);
  void (*ClearDepth)(GLclampd);
  void (*Clear)(GLbitfield);
  void (*MatrixMode)(GLenum);
  void (*LoadIdentity)();
  void (*PushMatrix)();
  void (*PopMatrix)();
  void (*DepthFunc)(GLenum);
  void (*LightModeli)(GLenum, GLint);
  void (*LightModelfv)(GLenum, const GLfloat*);
  void (*Lightfv)(GLenum, GLenum, const GLfloat*);
  void (*ColorMaterial)(GLenum, GLenum);
  void (*Materialfv)(GLenum, GLenum, const GLfloat*);
  void (*Materialf)(GLenum, GLenum, GLfloat);
  void (*CullFace)(GLenum);
  void (*Begin)(GLenum);
  void (*End)();
  void (*Vertex3fv)(const GLfloat*);
  void (*Normal3fv)(const GLfloat*);
  void (*TexCoord3fv)(const GLfloat*);
  void (*Color3fv)(const GLfloat*);
  void (*Color4ubv)(const GLubyte*);
  void (*GetIntegerv)(GLenum, GLint*);
  void (*Viewport)(GLint, GLint, GLsizei, GLsizei);
  void (*SelectBuffer)(GLsizei, GLuint*);
  GLint (*RenderMode)(GLenum);
  void (*InitNames)();
  void (*PushName)(GLuint);
  void (*LoadName)(GLuint);
  void (*Flush)();
  void (*Finish)();
  void (*ReadPixels)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, GLvoid*);
  void (*Perspective)(GLdouble, GLdouble, GLdouble, GLdouble);
  void (*LookAt)(GLdouble, GLdouble, GLdouble, GLdouble, GLdouble, GLdouble, GLdouble, GLdouble, GLdouble);
  void (*PickMatrix)(GLdouble, GLdouble, GLdouble, GLdouble, GLint*);
};

// The table every call goes through; set to the libraries' entry points at start.
extern GLDispatch gl;
// The libraries' entry points, to restore the table from.
const GLDispatch& glLibraryDispatch();

}  // namespace QUtils
