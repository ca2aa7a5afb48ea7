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

typedef enum {
  LAROD_ERROR_NONE = 0,
  LAROD_ERROR_JOB = -1,
  LAROD_ERROR_LOAD_MODEL = -2,
  LAROD_ERROR_FD = -3,
  LAROD_ERROR_MODEL_NOT_FOUND = -4,
  LAROD_ERROR_PERMISSION = -5,
  LAROD_ERROR_CONNECTION = -6,
  LAROD_ERROR_CREATE_SESSION = -7,
  LAROD_ERROR_KILL_SESSION = -8,
  LAROD_ERROR_INVALID_CHIP_ID = -9,
  LAROD_ERROR_INVALID_ACCESS = -10,
  LAROD_ERROR_DELETE_MODEL = -11,
  LAROD_ERROR_TENSOR_MISMATCH = -12,
  LAROD_ERROR_VERSION_MISMATCH = -13,
  LAROD_ERROR_ALLOC = -14,
  LAROD_ERROR_MAX_ERRNO = 1024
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

typedef enum {
  LAROD_TENSOR_DATA_TYPE_INVALID = 0,
  LAROD_TENSOR_DATA_TYPE_UNSPECIFIED,
  LAROD_TENSOR_DATA_TYPE_BOOL,
  LAROD_TENSOR_DATA_TYPE_UINT8,
  LAROD_TENSOR_DATA_TYPE_INT8,
  LAROD_TENSOR_DATA_TYPE_UINT16,
  LAROD_TENSOR_DATA_TYPE_INT16,
  LAROD_TENSOR_DATA_TYPE_UINT32,
  LAROD_TENSOR_DATA_TYPE_INT32,
  LAROD_TENSOR_DATA_TYPE_UINT64,
  LAROD_TENSOR_DATA_TYPE_INT64,
  LAROD_TENSOR_DATA_TYPE_FLOAT16,
  LAROD_TENSOR_DATA_TYPE_FLOAT32,
  LAROD_TENSOR_DATA_TYPE_FLOAT64
} larodTensorDataType;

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
const char *larodGetModelName(const larodModel *model, larodError **error);

larodTensor **larodCreateModelInputs(const larodModel *model,
                                     size_t *numTensors, larodError **error);
larodTensor **larodCreateModelOutputs(const larodModel *model,
                                      size_t *numTensors, larodError **error);
bool larodDestroyTensors(larodConnection *conn, larodTensor ***tensors,
                         size_t numTensors, larodError **error);
const larodTensorDims *larodGetTensorDims(const larodTensor *tensor,
                                          larodError **error);
larodTensorDataType larodGetTensorDataType(const larodTensor *tensor,
                                           larodError **error);
bool larodSetTensorFd(larodTensor *tensor, const int fd, larodError **error);
int larodGetTensorFd(const larodTensor *tensor, larodError **error);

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
