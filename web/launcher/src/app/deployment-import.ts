// Importing a deployment from a file or an address.
import { DialogRef } from '@angular/cdk/dialog';
import { Component, OnDestroy, inject, output, signal } from '@angular/core';
import { DropZone } from './drop-zone';
import { AddressFetchGate, deploymentFetchReason } from './logic/deployment-fetch';
import { Store } from './store';
import { Toasts } from './toasts';

@Component({
  selector: 'cn-deployment-import-form',
  imports: [DropZone],
  template: `
    <cn-drop-zone label="Upload .dep file" accept=".dep,text/plain" (file)="fromFile($event)" />
    <div class="or" aria-hidden="true"><span>OR</span></div>
    <input
      type="url"
      class="text-field"
      placeholder="Paste a deployment URL"
      aria-label="Paste a deployment URL"
      [value]="address()"
      (input)="typed($event)"
      (keydown.enter)="gate.enter(address())"
    />
  `,
})
export class DeploymentImportForm implements OnDestroy {
  private readonly store = inject(Store);
  private readonly toasts = inject(Toasts);
  readonly imported = output<void>();
  readonly address = signal('');

  readonly gate = new AddressFetchGate(
    { setTimeout: (fn, ms) => window.setTimeout(fn, ms), clearTimeout: (h) => window.clearTimeout(h as number) },
    (url) => this.fromAddress(url),
    (reason) => this.toasts.show('error', `Not a deployment URL: ${reason}`),
  );

  typed(e: Event): void {
    this.address.set((e.target as HTMLInputElement).value);
    this.gate.typed(this.address());
  }

  async fromFile(file: File): Promise<void> {
    let text: string;
    try {
      text = await file.text();
    } catch (e) {
      this.toasts.show('error', `Failed to import deployment: ${(e as Error).message || 'the file could not be read'}`);
      return;
    }
    await this.submit(text);
  }

  private async fromAddress(url: string): Promise<boolean> {
    let text: string;
    try {
      text = await this.store.launcher.fetchDeployment(url);
    } catch (e) {
      this.toasts.show('error', `Could not fetch the deployment: ${deploymentFetchReason(e)}`);
      return false;
    }
    await this.submit(text);
    return true;
  }

  private async submit(text: string): Promise<void> {
    if (await this.store.launcher.importDeploymentText(text)) this.imported.emit();
  }

  ngOnDestroy(): void {
    this.gate.cancel();
  }
}

@Component({
  selector: 'cn-deployment-import',
  imports: [DeploymentImportForm],
  template: `
    <div class="dialog-head">
      <h2 class="dialog-title" id="cn-deployment-import-title">Add a new deployment</h2>
      <button type="button" class="icon-button" aria-label="Close" title="Close" (click)="ref.close()">
        <svg class="icon" aria-hidden="true"><use href="#i-close" /></svg>
      </button>
    </div>
    <div class="dialog-body">
      <cn-deployment-import-form (imported)="ref.close()" />
    </div>
  `,
})
export class DeploymentImportDialog {
  readonly ref = inject(DialogRef);
}
