// The test a deployment text passes before it is sent to the launcher.
import { isHttpUrl } from './url';

export const END_MARKER = '[ENDCONFIGURATION]';

/** Returns the reason the text is refused, or null when it may be sent. */
export function deploymentTextProblem(text: string): string | null {
  const at = text.indexOf(END_MARKER);
  if (at < 0) return 'missing end-of-configuration marker';
  let config: unknown;
  try {
    config = JSON.parse(text.slice(0, at));
  } catch {
    return 'configuration is not valid JSON';
  }
  if (config === null || typeof config !== 'object' || Array.isArray(config)) {
    return 'configuration is not an object';
  }
  const c = config as Record<string, unknown>;
  if (typeof c['baseURL'] !== 'string' || !isHttpUrl(c['baseURL'])) {
    return "field 'baseURL' is missing or not a valid URL";
  }
  // An empty or null repository means the deployment has none.
  const repo = c['updateRepo'];
  if (repo !== undefined && repo !== null && repo !== '') {
    if (typeof repo !== 'string' || !isHttpUrl(repo)) return "field 'updateRepo' is not a valid URL";
  }
  if (typeof c['applicationName'] !== 'string') return "field 'applicationName' is missing/incorrect";
  if (typeof c['deploymentName'] !== 'string') return "field 'deploymentName' is missing/incorrect";
  return null;
}
