// Dialogs open one at a time, in the order they were asked for.
import { Dialog, DialogConfig, DialogRef } from '@angular/cdk/dialog';
import { ComponentType } from '@angular/cdk/portal';
import { Injectable, inject, signal } from '@angular/core';
import { firstValueFrom } from 'rxjs';

interface Pending {
  open: () => Promise<void>;
}

@Injectable({ providedIn: 'root' })
export class DialogQueue {
  private readonly dialog = inject(Dialog);
  private readonly queue: Pending[] = [];
  private busy = false;
  readonly isOpen = signal(false);

  /** Resolves with the dialog's result once it has been shown and closed. */
  open<R, D, C>(component: ComponentType<C>, config: DialogConfig<D, DialogRef<R, C>> = {}): Promise<R | undefined> {
    return new Promise<R | undefined>((resolve) => {
      this.queue.push({
        open: async () => {
          const ref = this.dialog.open<R, D, C>(component, {
            autoFocus: 'first-tabbable',
            restoreFocus: true,
            panelClass: 'cn-dialog-panel',
            backdropClass: 'cn-dialog-backdrop',
            ...config,
          });
          resolve(await firstValueFrom(ref.closed));
        },
      });
      void this.pump();
    });
  }

  private async pump(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    while (this.queue.length > 0) {
      const next = this.queue.shift()!;
      this.isOpen.set(true);
      await next.open();
      this.isOpen.set(false);
    }
    this.busy = false;
  }
}
