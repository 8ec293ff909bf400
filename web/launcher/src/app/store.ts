// The page's store: the framework-free Launcher with a signal that changes
// whenever the Launcher reports a change, so the views re-render.
import { Injectable, inject, signal } from '@angular/core';
import { AppUpdateDialog, AppUpdateData } from './app-update';
import { DialogQueue } from './dialogs';
import { Launcher } from './logic/launcher';
import { Platform } from './platform';
import { Toasts } from './toasts';

@Injectable({ providedIn: 'root' })
export class Store {
  private readonly platform = inject(Platform);
  private readonly toasts = inject(Toasts);
  private readonly dialogs = inject(DialogQueue);
  /** Bumped on every change of the launcher's state. */
  readonly rev = signal(0);

  readonly launcher = new Launcher(
    this.platform.api,
    {
      toast: (kind, text) => this.toasts.show(kind, text),
      offerUpdate: (offer, install) => {
        void this.dialogs.open<boolean, AppUpdateData, AppUpdateDialog>(AppUpdateDialog, {
          data: { offer, install },
          disableClose: true,
          ariaLabelledBy: 'cn-app-update-title',
        });
      },
      openLauncherTab: () => window.open(`${window.location.origin}/`, '_blank', 'noopener'),
      closeWindow: () => this.platform.closeWindow(),
      reload: () => window.location.reload(),
      changed: () => this.rev.update((n) => n + 1),
      log: (...args) => console.warn(...args),
    },
    {
      now: () => Date.now(),
      setTimeout: (fn, ms) => window.setTimeout(fn, ms),
      clearTimeout: (h) => window.clearTimeout(h as number),
    },
    {
      ownPort: Number(window.location.port) || (window.location.protocol === 'https:' ? 443 : 80),
      defaultVersionList: this.platform.defaultVersionList,
      inDesktopWindow: this.platform.inDesktopWindow,
    },
  );
}
