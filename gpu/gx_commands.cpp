// Carrying out one GX command.
//
// What the commands do to guest memory and the renderer (copies, command
// lists, fills, display transfers, texture copies) comes with the command
// executors and the PICA list runner, which replace the body below. Until
// then each command is answered with the interrupts its kind raises, so
// that the game's waits for them end; nothing is drawn or copied.
#include <cstdio>
#include <cstdlib>

#include "gpu/gpu_internal.h"

void gx_run_command(const GxCommand* command, uint32_t* list_words, int irq_out[2]) {
  g_gsp.commands_run.fetch_add(1, std::memory_order_relaxed);
  irq_out[0] = irq_out[1] = -1;
  const uint32_t* p = command->p;
  switch (command->id) {
    case 0:
      irq_out[0] = GSP_IRQ_DMA;
      break;
    case 1:
      irq_out[0] = GSP_IRQ_P3D;
      break;
    case 2:
      if (p[0]) {
        irq_out[0] = GSP_IRQ_PSC0;
      } else if (p[3]) {
        irq_out[0] = GSP_IRQ_PSC1;
      }
      break;
    case 3:
    case 4:
      irq_out[0] = GSP_IRQ_PPF;
      break;
    case 5:
      break;
    default:
      fprintf(stderr, "gsp: unknown GX command %02x\n", command->id);
      break;
  }
  free(list_words);
}
