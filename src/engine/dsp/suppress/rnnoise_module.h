#ifndef BNK_RNNOISE_MODULE_H
#define BNK_RNNOISE_MODULE_H
/* RNNoise compiled from its WebAssembly build: one module instance per suppressor, each
 * with its own linear memory. Instances are made and freed on control threads; process
 * runs on any one thread at a time per instance and never allocates. */
#ifdef __cplusplus
extern "C" {
#endif

typedef struct bnk_rnnoise bnk_rnnoise;

#define BNK_RNNOISE_FRAME 480

/* Instantiates the module, creates a denoise state and runs it once on silence so every
 * page the processing touches is in place; the state then starts fresh. Null on failure. */
bnk_rnnoise* bnk_rnnoise_new(void);
void bnk_rnnoise_delete(bnk_rnnoise* r);
/* One frame in the 16-bit range, in and out 480 floats each. Returns the frame's voice
 * probability, or a negative value when the module trapped (its state is then unusable). */
float bnk_rnnoise_process(bnk_rnnoise* r, const float* in, float* out);

/* The runtime's trap hook (wasm-rt-impl.c calls it for every trap). */
void bnk_rnnoise_trap(int code) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
#endif
