// The launcher's routes over the request layer.
import { LauncherApi } from './launcher';
import { BUNDLE_CONTENT_TYPE, Progress, REPOSITORY_TIMEOUT_S, Requester, piecesOf } from './request';
import { SemVer, encodeSemVer } from './semver';
import { Settings } from './tiles';

const JSON_TYPE = 'application/json';

function parse(body: string): unknown {
  return JSON.parse(body);
}

export class HttpLauncherApi implements LauncherApi {
  constructor(
    private readonly http: Requester,
    private readonly desktopInfo: (() => Promise<unknown>) | null,
  ) {}

  async getApps(): Promise<unknown> {
    return parse((await this.http.send('GET', '/zorurud/apps')).body);
  }

  async importApp(bytes: Uint8Array, onProgress?: Progress): Promise<unknown> {
    if (this.http.inDesktopWindow) return parse((await this.http.importInPieces(piecesOf(bytes), onProgress)).body);
    return parse((await this.http.send('POST', '/zorurud/apps', { body: bytes, contentType: BUNDLE_CONTENT_TYPE })).body);
  }

  async importAppFile(file: Blob, onProgress: Progress): Promise<unknown> {
    // The window's web view hands its asset handler no blob bodies: there
    // the file goes in pieces, each read as it is sent.
    if (this.http.inDesktopWindow) return parse((await this.http.importInPieces(piecesOf(file), onProgress)).body);
    return parse((await this.http.upload('/zorurud/apps', file, { contentType: BUNDLE_CONTENT_TYPE, onProgress })).body);
  }

  async chooseAndImportApp(onProgress: Progress): Promise<unknown | null> {
    const reply = await this.http.importChosenFile(onProgress);
    return reply === null ? null : parse(reply.body);
  }

  async deleteApp(name: string, version: SemVer): Promise<void> {
    const body = JSON.stringify({ name, version: encodeSemVer(version) });
    await this.http.send('DELETE', '/zorurud/apps', { body, contentType: JSON_TYPE });
  }

  async getDeployments(): Promise<unknown> {
    return parse((await this.http.send('GET', '/zorurud/deployments')).body);
  }

  async importDeployment(text: string): Promise<unknown> {
    return parse((await this.http.send('POST', '/zorurud/deployments', { body: text })).body);
  }

  async deleteDeployment(name: string): Promise<void> {
    await this.http.send('DELETE', '/zorurud/deployments', { body: name, contentType: 'text/plain' });
  }

  async reachability(name: string): Promise<unknown> {
    return parse((await this.http.send('GET', `/zorurud/deployments/reachability?name=${encodeURIComponent(name)}`)).body);
  }

  async getRunning(): Promise<unknown> {
    return parse((await this.http.send('GET', '/zorurud/running')).body);
  }

  async launch(application: string, deployment: string, version: SemVer): Promise<unknown> {
    const body = JSON.stringify({ application, deployment, version: encodeSemVer(version) });
    return parse((await this.http.send('POST', '/zorurud/running', { body, contentType: JSON_TYPE })).body);
  }

  async getSettings(): Promise<unknown> {
    return parse((await this.http.send('GET', '/zorurud/settings')).body);
  }

  async putSettings(settings: Settings): Promise<void> {
    await this.http.send('PUT', '/zorurud/settings', { body: JSON.stringify(settings), contentType: JSON_TYPE });
  }

  async getInfo(): Promise<unknown> {
    return parse((await this.http.send('GET', '/zorurud/info')).body);
  }

  async getOS(): Promise<string> {
    if (this.desktopInfo) {
      const info = await this.desktopInfo();
      const o = (typeof info === 'string' ? JSON.parse(info) : info) as Record<string, unknown> | null;
      return o && typeof o['OS'] === 'string' ? o['OS'] : '';
    }
    return (await this.http.send('GET', '/zorurud/os')).body;
  }

  async readRepository(url: string): Promise<string> {
    const path = `/zorurud/cors-proxy?url=${encodeURIComponent(url)}`;
    return (await this.http.send('GET', path, { timeoutSeconds: REPOSITORY_TIMEOUT_S })).body;
  }

  async readThroughProxy(url: string): Promise<string> {
    return (await this.http.send('GET', `/zorurud/cors-proxy?url=${encodeURIComponent(url)}`)).body;
  }

  async probeBackend(infoURL: string): Promise<void> {
    const res = await this.http.outside(infoURL, 'include');
    await res.body?.cancel().catch(() => undefined);
  }

  async fetchBundle(url: string): Promise<Uint8Array> {
    const res = await this.http.outside(url, 'omit');
    return new Uint8Array(await res.arrayBuffer());
  }
}
