/* Test control of the host inference service (larod.h).
 *
 * Devices: read at every larodConnect from $HOST_PLATFORM_DIR/larod/devices
 * (HOST_PLATFORM_DIR defaults to ./hostplatform), one device name a line, in
 * list order; blank lines and lines starting with '#' are skipped. Without
 * the file the devices are "cpu-tflite" and "axis-a8-dlpu-tflite".
 * larodHostSetDevices overrides both until larodHostReset.
 *
 * Model files: plain text, one tensor a line, inputs and outputs each in
 * model order; '#' starts a comment line:
 *     input  u8  1 450 800 3
 *     output f32 1 100 4
 * The type is one of u8 i8 u16 i16 u32 i32 f32 f64; the dims (1 to 12 of
 * them, 0 allowed) follow. A tensor's byte size is the product of its dims
 * times the type's size. The model file descriptor is read (from offset 0)
 * during larodLoadModel only and never kept.
 *
 * Jobs: larodRunJob reads every input tensor from its descriptor with pread
 * at offset 0 (the descriptor's position plays no part; fewer bytes than the
 * tensor's size is a failed job), then fills every output and writes it with
 * pwrite at offset 0. Output k comes from, in this order:
 *   1. the job handler a test registered (larodHostSetJobHandler);
 *   2. when $HOST_PLATFORM_DIR/scene.txt holds a scene, the host models,
 *      told apart by their tensor shapes: a person detector (one RGB input
 *      1xHxWx3, four float outputs Nx4, N, N, 1) finds the drawn people in
 *      its input; a pose model (one RGB input, three 8-bit outputs of 17, 34
 *      and 64 channels on a grid of 16-pixel cells) encodes the skeletons
 *      it sees; an action model (one float input 1xSx2K, one output of 8
 *      floats) answers from the newest skeleton's shape;
 *   3. the file "<model name>.out<k>" (the model name as passed to
 *      larodLoadModel, e.g. the model file's path);
 *   4. the file $HOST_PLATFORM_DIR/larod/<last path part of the model
 *      name>.out<k>;
 *   5. zeros.
 * A fixture file shorter than the tensor is padded with zeros; a longer one is
 * cut. Fixture files are read at every job.
 *
 * Record: every call is kept in an in-memory call log (the newest calls,
 * about 1 MiB of lines at most; past that the oldest half is dropped). When the directory
 * $HOST_PLATFORM_OUT exists (default $HOST_PLATFORM_DIR/out) every call line
 * is also appended to $HOST_PLATFORM_OUT/larod_calls.log, which is kept to
 * the same size the same way (the kept half is renamed into place whole);
 * anything there but a regular file is left alone.
 * A call line is the function name, then for some calls a blank and a detail
 * (model name, device name, count), and " FAILED: <msg>" when it failed. */
#ifndef LAROD_HOST_H
#define LAROD_HOST_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum LarodHostCall {
  LAROD_HOST_CONNECT = 0,
  LAROD_HOST_DISCONNECT,
  LAROD_HOST_LIST_DEVICES,
  LAROD_HOST_GET_DEVICE_NAME,
  LAROD_HOST_LOAD_MODEL,
  LAROD_HOST_DELETE_MODEL,
  LAROD_HOST_CREATE_MODEL_INPUTS,
  LAROD_HOST_CREATE_MODEL_OUTPUTS,
  LAROD_HOST_DESTROY_TENSORS,
  LAROD_HOST_GET_TENSOR_DIMS,
  LAROD_HOST_SET_TENSOR_FD,
  LAROD_HOST_CREATE_JOB_REQUEST,
  LAROD_HOST_RUN_JOB,
  LAROD_HOST_CALL_COUNT
} LarodHostCall;

typedef enum LarodHostObject {
  LAROD_HOST_OBJ_CONNECTION = 0, /* connected, not yet disconnected */
  LAROD_HOST_OBJ_MODEL,          /* model handles not yet destroyed */
  LAROD_HOST_OBJ_TENSOR,         /* tensors not yet destroyed */
  LAROD_HOST_OBJ_JOB_REQUEST,    /* job requests not yet destroyed */
  LAROD_HOST_OBJ_ERROR,          /* error records not yet cleared */
  LAROD_HOST_OBJ_COUNT
} LarodHostObject;

/* One job as the handler sees it: input data read from the tensors' files,
 * output buffers (zeroed) that are written to the tensors' files afterwards. */
typedef struct LarodHostJob {
  const char *modelName;
  size_t numInputs;
  const void *const *inputs;
  const size_t *inputSizes;
  size_t numOutputs;
  void *const *outputs;
  const size_t *outputSizes;
} LarodHostJob;

/* Returns false to make the job fail. */
typedef bool (*LarodHostJobHandler)(void *user, const LarodHostJob *job);

/* Forgets devices, failures, the handler and the call log. Live-object
 * counts are kept (objects still alive stay alive). */
void larodHostReset(void);

/* Device list of the next connections, in list order. */
void larodHostSetDevices(const char *const *names, size_t count);

/* After okCalls more successful calls, every later call of that kind fails
 * with the message (NULL gives a default text) until cleared. A failed
 * larodDisconnect or larodDestroyTensors still releases its objects. */
void larodHostSetFailure(LarodHostCall call, unsigned okCalls,
                         const char *message);
void larodHostClearFailure(LarodHostCall call);

void larodHostSetJobHandler(LarodHostJobHandler handler, void *user);

/* The call log, lines joined by '\n' (each line ends in '\n'); release the
 * text with free(). */
char *larodHostCallLog(void);
void larodHostClearCallLog(void);
/* Calls of that kind since the last reset or log clearing, failed ones too. */
unsigned larodHostCallCount(LarodHostCall call);

size_t larodHostLiveObjects(LarodHostObject kind);

/* The call-log file's kept half is written to a new file "<file>.<part>.tmp",
 * created exclusively (never through a link or file already at that name; the
 * next part is tried then). Tests give the parts themselves, to plant something
 * at the very name a copy will take: the source returns a text of letters and
 * digits, valid until its next call. NULL goes back to random parts. */
typedef const char *(*LarodHostTemporaryPartSource)(void);
void larodHostSetTemporaryPartSource(LarodHostTemporaryPartSource source);

#ifdef __cplusplus
}
#endif

#endif
