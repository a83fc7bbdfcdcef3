// OpenGL entry points shared by the presenter and the OpenGL renderer: one
// table, loaded once through SDL when the presenter makes its contexts.
// Include this instead of <GL/gl.h> (the two cannot share a source file): it
// brings the core-profile types and constants without prototypes, and every
// call goes through video_gl.
#pragma once

#include <GL/glcorearb.h>

#include <cstddef>
#include <cstdint>

// Every function either side needs, in the order they are loaded; all are
// required. Optional ones are looked up with video_gl_proc where they are used.
#define VIDEO_GL_FUNCTIONS(X)                                    \
  X(PFNGLGETSTRINGPROC, GetString)                               \
  X(PFNGLGETSTRINGIPROC, GetStringi)                             \
  X(PFNGLGETINTEGERVPROC, GetIntegerv)                           \
  X(PFNGLGETERRORPROC, GetError)                                 \
  X(PFNGLVIEWPORTPROC, Viewport)                                 \
  X(PFNGLSCISSORPROC, Scissor)                                   \
  X(PFNGLENABLEPROC, Enable)                                     \
  X(PFNGLDISABLEPROC, Disable)                                   \
  X(PFNGLBLENDFUNCPROC, BlendFunc)                               \
  X(PFNGLBLENDFUNCSEPARATEPROC, BlendFuncSeparate)               \
  X(PFNGLBLENDEQUATIONSEPARATEPROC, BlendEquationSeparate)       \
  X(PFNGLBLENDCOLORPROC, BlendColor)                             \
  X(PFNGLCOLORMASKPROC, ColorMask)                               \
  X(PFNGLDEPTHMASKPROC, DepthMask)                               \
  X(PFNGLDEPTHFUNCPROC, DepthFunc)                               \
  X(PFNGLSTENCILFUNCPROC, StencilFunc)                           \
  X(PFNGLSTENCILOPPROC, StencilOp)                               \
  X(PFNGLSTENCILMASKPROC, StencilMask)                           \
  X(PFNGLCULLFACEPROC, CullFace)                                 \
  X(PFNGLFRONTFACEPROC, FrontFace)                               \
  X(PFNGLCLEARCOLORPROC, ClearColor)                             \
  X(PFNGLCLEARDEPTHPROC, ClearDepth)                             \
  X(PFNGLCLEARSTENCILPROC, ClearStencil)                         \
  X(PFNGLCLEARPROC, Clear)                                       \
  X(PFNGLCLEARBUFFERFVPROC, ClearBufferfv)                       \
  X(PFNGLCLEARBUFFERFIPROC, ClearBufferfi)                       \
  X(PFNGLFINISHPROC, Finish)                                     \
  X(PFNGLFLUSHPROC, Flush)                                       \
  X(PFNGLPIXELSTOREIPROC, PixelStorei)                           \
  X(PFNGLREADPIXELSPROC, ReadPixels)                             \
  X(PFNGLREADBUFFERPROC, ReadBuffer)                             \
  X(PFNGLDRAWBUFFERPROC, DrawBuffer)                             \
  X(PFNGLDRAWARRAYSPROC, DrawArrays)                             \
  X(PFNGLDRAWELEMENTSPROC, DrawElements)                         \
  X(PFNGLDRAWELEMENTSBASEVERTEXPROC, DrawElementsBaseVertex)     \
  X(PFNGLGENTEXTURESPROC, GenTextures)                           \
  X(PFNGLDELETETEXTURESPROC, DeleteTextures)                     \
  X(PFNGLBINDTEXTUREPROC, BindTexture)                           \
  X(PFNGLACTIVETEXTUREPROC, ActiveTexture)                       \
  X(PFNGLTEXIMAGE2DPROC, TexImage2D)                             \
  X(PFNGLTEXSUBIMAGE2DPROC, TexSubImage2D)                       \
  X(PFNGLTEXPARAMETERIPROC, TexParameteri)                       \
  X(PFNGLTEXPARAMETERFPROC, TexParameterf)                       \
  X(PFNGLTEXPARAMETERFVPROC, TexParameterfv)                     \
  X(PFNGLTEXBUFFERPROC, TexBuffer)                               \
  X(PFNGLGENERATEMIPMAPPROC, GenerateMipmap)                     \
  X(PFNGLCOPYTEXSUBIMAGE2DPROC, CopyTexSubImage2D)               \
  X(PFNGLGENSAMPLERSPROC, GenSamplers)                           \
  X(PFNGLDELETESAMPLERSPROC, DeleteSamplers)                     \
  X(PFNGLBINDSAMPLERPROC, BindSampler)                           \
  X(PFNGLSAMPLERPARAMETERIPROC, SamplerParameteri)               \
  X(PFNGLSAMPLERPARAMETERFPROC, SamplerParameterf)               \
  X(PFNGLGENFRAMEBUFFERSPROC, GenFramebuffers)                   \
  X(PFNGLDELETEFRAMEBUFFERSPROC, DeleteFramebuffers)             \
  X(PFNGLBINDFRAMEBUFFERPROC, BindFramebuffer)                   \
  X(PFNGLFRAMEBUFFERTEXTURE2DPROC, FramebufferTexture2D)         \
  X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, CheckFramebufferStatus)     \
  X(PFNGLBLITFRAMEBUFFERPROC, BlitFramebuffer)                   \
  X(PFNGLDRAWBUFFERSPROC, DrawBuffers)                           \
  X(PFNGLGENBUFFERSPROC, GenBuffers)                             \
  X(PFNGLDELETEBUFFERSPROC, DeleteBuffers)                       \
  X(PFNGLBINDBUFFERPROC, BindBuffer)                             \
  X(PFNGLBINDBUFFERBASEPROC, BindBufferBase)                     \
  X(PFNGLBINDBUFFERRANGEPROC, BindBufferRange)                   \
  X(PFNGLBUFFERDATAPROC, BufferData)                             \
  X(PFNGLBUFFERSUBDATAPROC, BufferSubData)                       \
  X(PFNGLMAPBUFFERRANGEPROC, MapBufferRange)                     \
  X(PFNGLUNMAPBUFFERPROC, UnmapBuffer)                           \
  X(PFNGLGENVERTEXARRAYSPROC, GenVertexArrays)                   \
  X(PFNGLDELETEVERTEXARRAYSPROC, DeleteVertexArrays)             \
  X(PFNGLBINDVERTEXARRAYPROC, BindVertexArray)                   \
  X(PFNGLENABLEVERTEXATTRIBARRAYPROC, EnableVertexAttribArray)   \
  X(PFNGLDISABLEVERTEXATTRIBARRAYPROC, DisableVertexAttribArray) \
  X(PFNGLVERTEXATTRIBPOINTERPROC, VertexAttribPointer)           \
  X(PFNGLVERTEXATTRIBIPOINTERPROC, VertexAttribIPointer)         \
  X(PFNGLCREATESHADERPROC, CreateShader)                         \
  X(PFNGLSHADERSOURCEPROC, ShaderSource)                         \
  X(PFNGLCOMPILESHADERPROC, CompileShader)                       \
  X(PFNGLGETSHADERIVPROC, GetShaderiv)                           \
  X(PFNGLGETSHADERINFOLOGPROC, GetShaderInfoLog)                 \
  X(PFNGLDELETESHADERPROC, DeleteShader)                         \
  X(PFNGLCREATEPROGRAMPROC, CreateProgram)                       \
  X(PFNGLATTACHSHADERPROC, AttachShader)                         \
  X(PFNGLBINDATTRIBLOCATIONPROC, BindAttribLocation)             \
  X(PFNGLLINKPROGRAMPROC, LinkProgram)                           \
  X(PFNGLGETPROGRAMIVPROC, GetProgramiv)                         \
  X(PFNGLGETPROGRAMINFOLOGPROC, GetProgramInfoLog)               \
  X(PFNGLDELETEPROGRAMPROC, DeleteProgram)                       \
  X(PFNGLUSEPROGRAMPROC, UseProgram)                             \
  X(PFNGLGETUNIFORMLOCATIONPROC, GetUniformLocation)             \
  X(PFNGLGETUNIFORMBLOCKINDEXPROC, GetUniformBlockIndex)         \
  X(PFNGLUNIFORMBLOCKBINDINGPROC, UniformBlockBinding)           \
  X(PFNGLUNIFORM1IPROC, Uniform1i)                               \
  X(PFNGLUNIFORM4FVPROC, Uniform4fv)                             \
  X(PFNGLFENCESYNCPROC, FenceSync)                               \
  X(PFNGLCLIENTWAITSYNCPROC, ClientWaitSync)                     \
  X(PFNGLWAITSYNCPROC, WaitSync)                                 \
  X(PFNGLDELETESYNCPROC, DeleteSync)                             \
  X(PFNGLGENQUERIESPROC, GenQueries)                             \
  X(PFNGLDELETEQUERIESPROC, DeleteQueries)                       \
  X(PFNGLBEGINQUERYPROC, BeginQuery)                             \
  X(PFNGLENDQUERYPROC, EndQuery)                                 \
  X(PFNGLGETQUERYOBJECTIVPROC, GetQueryObjectiv)                 \
  X(PFNGLGETQUERYOBJECTUI64VPROC, GetQueryObjectui64v)

struct VideoGlApi {
#define VIDEO_GL_MEMBER(type, name) type name;
  VIDEO_GL_FUNCTIONS(VIDEO_GL_MEMBER)
#undef VIDEO_GL_MEMBER
};
constexpr int VIDEO_GL_FUNCTION_COUNT = 104;
static_assert(sizeof(VideoGlApi) == VIDEO_GL_FUNCTION_COUNT * sizeof(void*));

// Filled by video_gl_load_functions; the same pointers serve every context of
// the process (they share one driver).
extern VideoGlApi video_gl;

// 1, or 0 with *missing naming the first function the driver lacks.
int video_gl_load_functions(const char** missing);
// An optional entry point, or null.
void* video_gl_proc(const char* name);
// major * 10 + minor of the presenter's context; 0 before it exists.
int video_gl_version();
// 1 when the current context lists the extension.
int video_gl_has_extension(const char* name);

// With a version line the shader is that line, VIDEO_GL_PRELUDE and the source
// after its first line; without one, the source alone. 0 on failure (the log
// printed).
GLuint video_gl_compile_shader(const char* program, GLenum kind, const char* version_line,
                               const char* source);
// 0 on failure (the log printed); the shaders stay the caller's.
GLuint video_gl_link_program(const char* program, GLuint vertex, GLuint fragment);

// The OpenGL renderer's threads make their shared contexts current: the GX
// thread the 3D context, the compile thread the worker context. 0; -1
// without that context or when it cannot be made current; -2 once the
// presenter has closed (the game is ending).
int video_gl_bind_3d_context();
int video_gl_bind_worker_context();
// The calling thread lets go of its context, so that another can take it.
void video_gl_release_context();
// The presenter's context made current again on its own thread (0), for work
// that finds none current there; -1 on any other thread.
int video_gl_bind_presenter_context();
