/* Glue between the wasm2c-converted RNNoise module and the suppressor backend: the
 * module's imports, instance set-up and a trap guard per thread. */
#include "engine/dsp/suppress/rnnoise_module.h"

#include <pthread.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <stdlib.h>
#include <string.h>

#include "rnnoise.h"

#define PAGE_BYTES 65536u
/* How much of the module's stack is put in place up front. */
#define STACK_TOUCH_BYTES (256u * 1024u)
/* What the runtime reserves for each linear memory (it unmaps only the used part). */
#define RESERVED_BYTES 0x200000000ull

struct Z_env_instance_t {
  Z_rnnoise_instance_t* module;
};

struct bnk_rnnoise {
  Z_rnnoise_instance_t inst;
  struct Z_env_instance_t env;
  u32 state, in, out;
  float prob;
  int broken;
};

/* Traps unwind to the guard of the thread that runs the module; wabt's own unwind target
 * is one per process, which two threads running two instances would share. */
static _Thread_local jmp_buf* t_guard;

void bnk_rnnoise_trap(int code) {
  jmp_buf* g = t_guard;
  if (!g) abort();
  longjmp(*g, code ? code : 1);
}

/* Imports of the emscripten build. */
u32 Z_envZ_emscripten_memcpy_big(struct Z_env_instance_t* env, u32 dest, u32 src, u32 n) {
  wasm_rt_memory_t* m = &env->module->w2c_memory;
  if ((u64)dest + n > m->size || (u64)src + n > m->size) wasm_rt_trap(WASM_RT_TRAP_OOB);
  memmove(m->data + dest, m->data + src, n);
  return dest;
}

u32 Z_envZ_emscripten_resize_heap(struct Z_env_instance_t* env, u32 requested) {
  wasm_rt_memory_t* m = &env->module->w2c_memory;
  if (requested <= m->size) return 1;
  const u64 pages = ((u64)requested + PAGE_BYTES - 1) / PAGE_BYTES;
  if (pages > m->max_pages) return 0;
  return wasm_rt_grow_memory(m, (u32)(pages - m->pages)) != (u32)-1;
}

void Z_envZ___assert_fail(struct Z_env_instance_t* env, u32 cond, u32 file, u32 line, u32 func) {
  (void)env, (void)cond, (void)file, (void)line, (void)func;
  wasm_rt_trap(WASM_RT_TRAP_UNREACHABLE);
}

static pthread_once_t s_module_once = PTHREAD_ONCE_INIT;
static pthread_mutex_t s_instantiate = PTHREAD_MUTEX_INITIALIZER;

static void init_module(void) {
  wasm_rt_init();
  Z_rnnoise_init_module();
}

static int in_bounds(const bnk_rnnoise* r, u32 at) {
  return at != 0 && (u64)at + BNK_RNNOISE_FRAME * sizeof(float) <= r->inst.w2c_memory.size;
}

/* Runs `step` with the module's traps unwinding back here; 0 when it trapped. */
static int guarded(bnk_rnnoise* r, void (*step)(bnk_rnnoise*)) {
  jmp_buf guard;
  jmp_buf* volatile outer = t_guard;
  if (setjmp(guard)) {
    t_guard = outer;
    return 0;
  }
  t_guard = &guard;
  step(r);
  t_guard = outer;
  return 1;
}

static void step_frame(bnk_rnnoise* r) {
  r->prob = Z_rnnoiseZ_rnnoise_process_frame(&r->inst, r->state, r->out, r->in);
}

static void step_set_up(bnk_rnnoise* r) {
  Z_rnnoiseZ___wasm_call_ctors(&r->inst);
  r->in = Z_rnnoiseZ_malloc(&r->inst, BNK_RNNOISE_FRAME * sizeof(float));
  r->out = Z_rnnoiseZ_malloc(&r->inst, BNK_RNNOISE_FRAME * sizeof(float));
  r->state = Z_rnnoiseZ_rnnoise_create(&r->inst, 0);
}

static void step_restart(bnk_rnnoise* r) {
  Z_rnnoiseZ_rnnoise_destroy(&r->inst, r->state);
  r->state = Z_rnnoiseZ_rnnoise_create(&r->inst, 0);
}

static float run_frame(bnk_rnnoise* r) {
  if (!guarded(r, step_frame)) {
    r->broken = 1;
    return -1.0f;
  }
  return r->prob;
}

bnk_rnnoise* bnk_rnnoise_new(void) {
  pthread_once(&s_module_once, init_module);
  /* The runtime aborts the process when it cannot reserve a memory; ask first. */
  void* probe = mmap(NULL, RESERVED_BYTES, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return NULL;
  munmap(probe, RESERVED_BYTES);
  bnk_rnnoise* r = calloc(1, sizeof *r);
  if (!r) return NULL;
  r->env.module = &r->inst;
  /* The runtime keeps its table of function types in one global. */
  pthread_mutex_lock(&s_instantiate);
  Z_rnnoise_instantiate(&r->inst, &r->env);
  pthread_mutex_unlock(&s_instantiate);
  if (!guarded(r, step_set_up) || r->state == 0 || !in_bounds(r, r->in) || !in_bounds(r, r->out)) {
    bnk_rnnoise_delete(r);
    return NULL;
  }
  /* The first frames build the module's shared tables and touch the pages its processing
   * uses (a silent frame skips the network, so these carry noise): done here, off the
   * audio thread, then the state is made anew so it starts clean. */
  uint8_t* mem = r->inst.w2c_memory.data;
  const u32 sp = Z_rnnoiseZ_stackSave(&r->inst);
  const u32 end = Z_rnnoiseZ_emscripten_stack_get_end(&r->inst);
  const u32 low = sp > end + STACK_TOUCH_BYTES ? sp - STACK_TOUCH_BYTES : end;
  memset(mem + low, 0, sp - low);
  uint32_t seed = 1;
  float noise[BNK_RNNOISE_FRAME];
  for (int f = 0; f < 2; ++f) {
    for (int i = 0; i < BNK_RNNOISE_FRAME; ++i) {
      seed = seed * 1664525u + 1013904223u;
      noise[i] = (float)((int)(seed >> 20) - 2048);
    }
    memcpy(mem + r->in, noise, sizeof noise);
    if (run_frame(r) < 0.0f) {
      bnk_rnnoise_delete(r);
      return NULL;
    }
  }
  if (!guarded(r, step_restart) || r->state == 0) {
    bnk_rnnoise_delete(r);
    return NULL;
  }
  return r;
}

void bnk_rnnoise_delete(bnk_rnnoise* r) {
  if (!r) return;
  wasm_rt_free_funcref_table(&r->inst.w2c___indirect_function_table);
  if (r->inst.w2c_memory.data) munmap(r->inst.w2c_memory.data, RESERVED_BYTES);
  free(r);
}

float bnk_rnnoise_process(bnk_rnnoise* r, const float* in, float* out) {
  if (r->broken) return -1.0f;
  uint8_t* mem = r->inst.w2c_memory.data;
  memcpy(mem + r->in, in, BNK_RNNOISE_FRAME * sizeof(float));
  const float p = run_frame(r);
  if (p < 0.0f) return p;
  memcpy(out, mem + r->out, BNK_RNNOISE_FRAME * sizeof(float));
  return p;
}
