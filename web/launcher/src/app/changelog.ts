// The launcher's own release notes.
import { DialogRef } from '@angular/cdk/dialog';
import { Component, inject, signal } from '@angular/core';
import { MarkdownView } from './markdown';
import { errorReason } from './logic/errors';
import { Platform } from './platform';

@Component({
  selector: 'changelog-modal',
  imports: [MarkdownView],
  template: `
    <div class="dialog-head">
      <h2 class="dialog-title" id="changelog-title">Morvane Zorurud Changelog</h2>
    </div>
    <div class="dialog-body changelog">
      @if (text(); as t) {
        <cn-markdown [text]="t" />
      } @else if (failure(); as f) {
        <p class="muted">The release notes could not be read: {{ f }}</p>
      } @else {
        <div class="working" role="status"><span class="spinner" aria-hidden="true"></span></div>
      }
    </div>
    <div class="dialog-actions">
      <button type="button" class="button primary" (click)="ref.close()">Close</button>
    </div>
  `,
})
export class ChangelogDialog {
  readonly ref = inject(DialogRef);
  private readonly platform = inject(Platform);
  readonly text = signal<string | null>(null);
  readonly failure = signal<string | null>(null);

  constructor() {
    const path = new URL('CHANGELOG.md', document.baseURI).pathname;
    this.platform.requester.send('GET', path).then(
      (r) => this.text.set(r.body),
      (e) => this.failure.set(errorReason(e)),
    );
  }
}
