// The dialog that installs a version an update repository offers.
import { DIALOG_DATA, DialogRef } from '@angular/cdk/dialog';
import { Component, inject, signal } from '@angular/core';
import { MarkdownView } from './markdown';
import { displayForm } from './logic/semver';
import { Offer, offerNotes } from './logic/updates';

export interface AppUpdateData {
  offer: Offer;
  install: () => Promise<boolean>;
}

@Component({
  selector: 'cn-app-update',
  imports: [MarkdownView],
  template: `
    <h2 class="dialog-title" id="cn-app-update-title">Installing {{ offer.application }} {{ version }}!</h2>
    <div class="dialog-body">
      <p>A new version of <b>{{ offer.application }}</b> is installing.</p>
      <p class="notes-title">Patch Notes:</p>
      <ul class="notes">
        @for (note of notes; track $index) {
          <li><cn-markdown [text]="note" [inline]="true" /></li>
        }
      </ul>
      @if (working()) {
        <div class="working" role="status"><span class="spinner" aria-hidden="true"></span> Installing...</div>
      }
    </div>
    <div class="dialog-actions">
      <button type="button" class="button primary" [disabled]="working()" (click)="ref.close(ok)">Close</button>
    </div>
  `,
})
export class AppUpdateDialog {
  readonly ref = inject<DialogRef<boolean>>(DialogRef);
  private readonly data = inject<AppUpdateData>(DIALOG_DATA);
  readonly offer = this.data.offer;
  readonly version = displayForm(this.offer.version);
  readonly notes = offerNotes(this.offer);
  readonly working = signal(true);
  ok = false;

  constructor() {
    void this.data.install().then((ok) => {
      this.ok = ok;
      this.working.set(false);
    });
  }
}
