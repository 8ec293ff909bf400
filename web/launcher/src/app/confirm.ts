// A yes-or-no question whose yes runs an action; the dialog stays open when it fails.
import { DIALOG_DATA, DialogRef } from '@angular/cdk/dialog';
import { Component, inject, signal } from '@angular/core';

export interface ConfirmData {
  title: string;
  text: string;
  yes: () => Promise<boolean>;
}

@Component({
  selector: 'cn-confirm',
  template: `
    <h2 class="dialog-title" id="cn-confirm-title">{{ data.title }}</h2>
    <div class="dialog-body"><p>{{ data.text }}</p></div>
    <div class="dialog-actions">
      <button type="button" class="button" [disabled]="busy()" (click)="ref.close(false)">No</button>
      <button type="button" class="button destructive" [disabled]="busy()" (click)="yes()">Yes</button>
    </div>
  `,
})
export class ConfirmDialog {
  readonly ref = inject<DialogRef<boolean>>(DialogRef);
  readonly data = inject<ConfirmData>(DIALOG_DATA);
  readonly busy = signal(false);

  async yes(): Promise<void> {
    this.busy.set(true);
    const done = await this.data.yes();
    this.busy.set(false);
    if (done) this.ref.close(true);
  }
}
