/* Neural-inference service: loads models on a device and runs jobs on tensors
 * whose data lives in caller-provided file descriptors.
 * Host build: a deterministic test double, see host/larod_host.h.
 *
 * Ownership rules of the service:
 *  - an error record handed out through larodError** belongs to the caller and
 *    is released with larodClearError;
 *  - the array returned by larodListDevices belongs to the caller and is
 *    released with free(); the devices in it belong to the connection;
 *  - the record returned by larodGetTensorDims belongs to the tensor;
 *  - tensor arrays are released with larodDestroyTensors, models with
 *    larodDestroyModel (after larodDeleteModel), job requests with
 *    larodDestroyJobRequest, connections with larodDisconnect.
 *  - the model file descriptor is read during larodLoadModel only; the caller
 *    may close it as soon as the call returns. */
#ifndef LAROD_H
#define LAROD_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LAROD_TENSOR_MAX_LEN 12

/* What went wrong; callers of this system only read the message. */
typedef enum {
  LAROD_ERROR_NONE = 0,
  LAROD_ERROR_CONNECTION, /* no connection, or one that is gone */
  LAROD_ERROR_DEVICE,     /* a device that does not exist or has no name */
  LAROD_ERROR_LOAD_MODEL, /* a model file that cannot be read or understood */
  LAROD_ERROR_MODEL,      /* a model that is unknown or already deleted */
  LAROD_ERROR_ACCESS,     /* an access mode the service does not offer */
  LAROD_ERROR_TENSOR,     /* a tensor that is missing or belongs elsewhere */
  LAROD_ERROR_FD,         /* a tensor file descriptor that cannot be used */
  LAROD_ERROR_JOB,        /* a job that could not run */
  LAROD_ERROR_ALLOC       /* out of memory */
} larodErrorCode;

typedef struct {
  larodErrorCode code;
  const char *msg;
} larodError;

typedef enum {
  LAROD_ACCESS_INVALID = 0,
  LAROD_ACCESS_PRIVATE = 1,
  LAROD_ACCESS_PUBLIC = 2
} larodAccess;

typedef struct {
  size_t dims[LAROD_TENSOR_MAX_LEN];
  size_t len;
} larodTensorDims;

typedef struct larodConnection larodConnection;
typedef struct larodDevice larodDevice;
typedef struct larodModel larodModel;
typedef struct larodTensor larodTensor;
typedef struct larodJobRequest larodJobRequest;
typedef struct larodMap larodMap;

bool larodConnect(larodConnection **conn, larodError **error);
bool larodDisconnect(larodConnection **conn, larodError **error);

const larodDevice **larodListDevices(larodConnection *conn, size_t *numDevices,
                                     larodError **error);
const char *larodGetDeviceName(const larodDevice *dev, larodError **error);

larodModel *larodLoadModel(larodConnection *conn, const int fd,
                           const larodDevice *dev, const larodAccess access,
                           const char *name, const larodMap *params,
                           larodError **error);
bool larodDeleteModel(larodConnection *conn, larodModel *model,
                      larodError **error);
void larodDestroyModel(larodModel **model);

larodTensor **larodCreateModelInputs(const larodModel *model,
                                     size_t *numTensors, larodError **error);
larodTensor **larodCreateModelOutputs(const larodModel *model,
                                      size_t *numTensors, larodError **error);
bool larodDestroyTensors(larodConnection *conn, larodTensor ***tensors,
                         size_t numTensors, larodError **error);
const larodTensorDims *larodGetTensorDims(const larodTensor *tensor,
                                          larodError **error);
bool larodSetTensorFd(larodTensor *tensor, const int fd, larodError **error);

larodJobRequest *larodCreateJobRequest(const larodModel *model,
                                       larodTensor **inputTensors,
                                       size_t numInputs,
                                       larodTensor **outputTensors,
                                       size_t numOutputs, larodMap *params,
                                       larodError **error);
void larodDestroyJobRequest(larodJobRequest **jobReq);
bool larodRunJob(larodConnection *conn, const larodJobRequest *jobReq,
                 larodError **error);

void larodClearError(larodError **error);

#ifdef __cplusplus
}
#endif

#endif
