import { Injectable, signal } from '@angular/core';
import { ToastKind } from './logic/launcher';

export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
}

export const TOAST_MS = 3000;

@Injectable({ providedIn: 'root' })
export class Toasts {
  private next = 1;
  readonly list = signal<Toast[]>([]);

  show(kind: ToastKind, text: string): void {
    const toast = { id: this.next++, kind, text };
    this.list.update((l) => [...l, toast]);
    window.setTimeout(() => this.dismiss(toast.id), TOAST_MS);
  }

  dismiss(id: number): void {
    this.list.update((l) => l.filter((t) => t.id !== id));
  }
}
