/*
 * Fills a table of GL and GLU entry points that the renderer calls through gl. The initializer is
 * positional, so its order must match the fields of GLDispatch.
 */
#include "viewer/gldispatch.h"

namespace QUtils {

const GLDispatch& glLibraryDispatch() {
  static const GLDispatch table = {
      glEnable,      glDisable,    glPolygonMode, glClearColor, glClearDepth,   glClear,       glMatrixMode,
      glLoadIdentity, glPushMatrix, glPopMatrix,  glDepthFunc,  glLightModeli,  glLightModelfv, glLightfv,
      glColorMaterial, glMaterialfv, glMaterialf, glCullFace,   glBegin,        glEnd,         glVertex3fv,
      glNormal3fv,   glTexCoord3fv, glColor3fv,   glColor4ubv,  glGetIntegerv,  glViewport,    glSelectBuffer,
      glRenderMode,  glInitNames,  glPushName,    glLoadName,   glFlush,        glFinish,      glReadPixels,
      gluPerspective, gluLookAt,   gluPickMatrix,
  };
  return table;
}

// A separate copy, so replacing an entry here leaves the library table unchanged.
GLDispatch gl = glLibraryDispatch();

}  // namespace QUtils
