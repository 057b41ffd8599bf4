// The part of selenium-webdriver's API that the WebKitGTK tests use (the
// package ships JavaScript only).
declare module 'selenium-webdriver' {
  export class Capabilities {
    setBrowserName(name: string): Capabilities;
    set(key: string, value: unknown): Capabilities;
  }
  export class By {
    static css(selector: string): By;
    static xpath(xpath: string): By;
    static id(id: string): By;
  }
  export interface WebElement {
    click(): Promise<void>;
    sendKeys(...keys: string[]): Promise<void>;
    clear(): Promise<void>;
    getText(): Promise<string>;
    getAttribute(name: string): Promise<string | null>;
    getTagName(): Promise<string>;
    isDisplayed(): Promise<boolean>;
    findElement(by: By): Promise<WebElement>;
    findElements(by: By): Promise<WebElement[]>;
  }
  /** A pending element that already takes element commands. */
  export type WebElementPromise = Promise<WebElement> & WebElement;
  export interface Condition<T> {
    description(): string;
    readonly __value?: T;
  }
  export interface Navigation {
    refresh(): Promise<void>;
  }
  export interface WebDriver {
    get(url: string): Promise<void>;
    getTitle(): Promise<string>;
    getCurrentUrl(): Promise<string>;
    navigate(): Navigation;
    findElement(by: By): WebElementPromise;
    findElements(by: By): Promise<WebElement[]>;
    wait<T>(condition: Condition<T> | (() => Promise<T> | T), timeoutMs?: number, message?: string): Promise<T>;
    executeScript<T = unknown>(script: string | ((...args: never[]) => unknown), ...args: unknown[]): Promise<T>;
    takeScreenshot(): Promise<string>;
    quit(): Promise<void>;
  }
  export class Builder {
    usingServer(url: string): Builder;
    withCapabilities(caps: Capabilities): Builder;
    build(): Promise<WebDriver> & WebDriver;
  }
  export const Key: Record<string, string>;
  export const until: {
    elementLocated(by: By): Condition<WebElement>;
    titleIs(title: string): Condition<boolean>;
  };
}
