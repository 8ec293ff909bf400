// How the page finds the desktop window's bound methods.
//
// The window shell registers a script message handler named "zorurud" that
// replies: window.webkit.messageHandlers.zorurud.postMessage({method, args})
// returns a promise of the method's result (a record or its JSON text) and
// rejects with the method's error text. A browser tab has no such handler.
import { Bridge } from './request';

interface MessageHandler {
  postMessage(message: unknown): unknown;
}

export interface BridgeHost {
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
}

export const HANDLER_NAME = 'zorurud';

export function findBridge(host: BridgeHost): Bridge | null {
  const handler = host.webkit?.messageHandlers?.[HANDLER_NAME];
  if (!handler || typeof handler.postMessage !== 'function') return null;
  return {
    call: (method: string, ...args: unknown[]) =>
      new Promise((resolve, reject) => {
        try {
          resolve(handler.postMessage({ method, args }));
        } catch (e) {
          reject(e);
        }
      }),
  };
}

/** Bound methods and window operations of the desktop window that the page calls by name. */
export const Bound = {
  info: 'Info',
  openInBrowser: 'OpenInBrowser',
  stopApp: 'StopApp',
  minimise: 'WindowMinimise',
  toggleMaximise: 'WindowToggleMaximise',
  isMaximised: 'WindowIsMaximised',
  reload: 'WindowReload',
  startDrag: 'WindowStartDrag',
  quit: 'Quit',
} as const;
