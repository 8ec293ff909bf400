// The launcher page: toolbar, deployment grid and the views around it.
import { CdkDrag, CdkDragDrop, CdkDropList } from '@angular/cdk/drag-drop';
import { Component, HostListener, OnDestroy, OnInit, inject, signal } from '@angular/core';
import { ChangelogDialog } from './changelog';
import { ConfirmData, ConfirmDialog } from './confirm';
import { DeploymentImportDialog, DeploymentImportForm } from './deployment-import';
import { DialogQueue } from './dialogs';
import { Bound } from './logic/bridge';
import { SemVer, displayForm, shortForm } from './logic/semver';
import { Tile, tileTooltip, unreachableFace } from './logic/tiles';
import { Platform } from './platform';
import { Store } from './store';
import { Toasts } from './toasts';
import { VersionManagerDialog } from './version-manager';

export const MISSING_LOGO = '/zorurud/assets/img/image404.svg';

@Component({
  selector: 'cn-root',
  imports: [CdkDropList, CdkDrag, DeploymentImportForm],
  templateUrl: './app.html',
})
export class App implements OnInit, OnDestroy {
  readonly store = inject(Store);
  readonly platform = inject(Platform);
  readonly toasts = inject(Toasts);
  private readonly dialogs = inject(DialogQueue);
  readonly launcher = this.store.launcher;
  readonly maximised = signal(false);

  ngOnInit(): void {
    // A file dropped outside a drop zone must not replace the page.
    window.addEventListener('dragover', this.swallowDrop);
    window.addEventListener('drop', this.swallowDrop);
    void this.launcher.load();
    void this.readMaximised();
  }

  ngOnDestroy(): void {
    window.removeEventListener('dragover', this.swallowDrop);
    window.removeEventListener('drop', this.swallowDrop);
    this.launcher.dispose();
  }

  private readonly swallowDrop = (e: DragEvent) => e.preventDefault();

  /** Window controls and keys exist on Windows in the desktop window. */
  get windowControls(): boolean {
    return this.platform.inDesktopWindow && this.launcher.os === 'windows';
  }

  get launcherVersionLabel(): string {
    const v = this.launcher.launcherVersion;
    return v ? `Zorurud ${shortForm(v)}` : '';
  }

  display(v: SemVer | undefined): string {
    return v ? displayForm(v) : '';
  }

  tooltip = (t: Tile) => tileTooltip(t);
  face = (t: Tile) => unreachableFace(t);

  /** "Launching v1.2.3 stable" under a single deployment's name. */
  singleLine(t: Tile): string {
    const v = this.launcher.preferred.get(t.application) ?? t.selectedVersion;
    return v ? `Launching ${displayForm(v)}` : 'No version installed';
  }

  /** The preferred version of the first tile's application, split for the beta badge. */
  gridPreferred(): { numbers: string; tag: string; beta: boolean } | null {
    const first = this.launcher.shown[0];
    const v = first && this.launcher.preferred.get(first.application);
    if (!v) return null;
    const numbers = `v${v.major}.${v.minor}.${v.patch}`;
    const tag = v.releaseTag ?? '';
    return { numbers, tag, beta: /beta/i.test(tag) };
  }

  logoError(e: Event): void {
    const img = e.target as HTMLImageElement;
    if (!img.src.endsWith(MISSING_LOGO)) img.src = MISSING_LOGO;
  }

  // ---- tiles -----------------------------------------------------------------

  tileActivated(t: Tile, e?: Event): void {
    e?.preventDefault();
    if (this.launcher.deleteMode) {
      this.confirmDelete(t);
      return;
    }
    if (this.launcher.launching !== null) return;
    this.launcher.activate(t);
  }

  launchButton(t: Tile): void {
    if (this.launcher.canLaunch(t)) void this.launcher.launch(t);
  }

  dropped(e: CdkDragDrop<Tile[]>): void {
    void this.launcher.moveTile(e.previousIndex, e.currentIndex);
  }

  private confirmDelete(t: Tile): void {
    void this.dialogs.open<boolean, ConfirmData, ConfirmDialog>(ConfirmDialog, {
      data: {
        title: `Delete ${t.name}?`,
        text: 'Warning: Deleting this deployment will require re-adding it to regain deployment access.',
        yes: () => this.launcher.deleteDeployment(t.name),
      },
      ariaLabelledBy: 'cn-confirm-title',
    });
  }

  // ---- toolbar -----------------------------------------------------------------

  openVersionManager(): void {
    void this.dialogs.open(VersionManagerDialog, { ariaLabelledBy: 'version-manager-title', width: '460px' });
  }

  openImport(): void {
    void this.dialogs.open(DeploymentImportDialog, { ariaLabelledBy: 'cn-deployment-import-title', width: '420px' });
  }

  openChangelog(): void {
    void this.dialogs.open(ChangelogDialog, { ariaLabelledBy: 'changelog-title', width: '480px' });
  }

  minimise(): void {
    void this.platform.window(Bound.minimise);
  }

  toggleMaximise(): void {
    void this.platform.window(Bound.toggleMaximise).then(() => this.readMaximised());
  }

  quit(): void {
    void this.platform.window(Bound.quit);
  }

  private async readMaximised(): Promise<void> {
    if (this.windowControls || this.platform.inDesktopWindow) this.maximised.set(await this.platform.isMaximised());
  }

  private onToolbarControl(e: Event): boolean {
    return !!(e.target as Element).closest('button, a, input');
  }

  toolbarDoubleClick(e: MouseEvent): void {
    if (this.windowControls && !this.onToolbarControl(e)) this.toggleMaximise();
  }

  @HostListener('window:resize')
  resized(): void {
    if (this.windowControls) void this.readMaximised();
  }

  @HostListener('document:keydown', ['$event'])
  key(e: KeyboardEvent): void {
    if (e.key === 'Escape' && this.launcher.deleteMode && !this.dialogs.isOpen()) {
      this.launcher.setDeleteMode(false);
      return;
    }
    if (!this.windowControls || !e.ctrlKey || e.shiftKey || e.metaKey) return;
    const k = e.key.toLowerCase();
    let method: string | null = null;
    if (e.altKey) {
      if (k === 'b') method = Bound.openInBrowser;
    } else if (k === 'r') method = Bound.reload;
    else if (k === 'w' || k === 'q') method = Bound.quit;
    else if (k === 'd') method = Bound.stopApp;
    if (method) {
      e.preventDefault();
      void this.platform.window(method);
    }
  }
}
